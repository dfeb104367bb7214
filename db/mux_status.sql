-- Status database of orrel (default /etc/mux/mux_status.db).
--
-- The daemon owns the content: once a second it mirrors the status tree of every stream into it
-- (one row per stream, service, elementary stream and receive interface, one row per attribute)
-- and sets tree_status_changed when nodes or attributes that shape the tree change. It empties
-- the node tables once at start-up. The management application creates the file from this file,
-- reads it, clears tree_status_changed when it has redrawn the tree, and maintains the alarm
-- rows, which the daemon only counts to judge the health of a source. The daemon never creates
-- the file or a table.
--
-- What the daemon relies on: stream_status.id being the row id; deleting a stream_status row
-- removing its child nodes, their attributes and the alarm rows of those attributes through the
-- foreign keys below (every connection must switch foreign keys on: PRAGMA foreign_keys = ON;
-- the daemon's connections do); one row per (node, attribute name), which the unique index
-- keeps and which makes the attribute UPDATE an index lookup; tree_status_changed holding
-- exactly one row. Each status pass is written in one immediate transaction, so a reader never
-- sees half of one. Attribute values are text: integers in decimal.
--
-- node_type: 0 stream, 1 service, 2 elementary stream, 3 receive interface. Streams and
-- interfaces have no parent and carry the id of their configuration row in config_id (26 and 27
-- for the two receive interfaces); services and elementary streams have a parent and no
-- config_id. flags: the catalogue's default_flags of the attribute at the time the row was
-- created (see the configuration database).

BEGIN;

PRAGMA user_version = 1;

CREATE TABLE stream_status (
    id        INTEGER PRIMARY KEY,
    parent_id INTEGER REFERENCES stream_status(id) ON DELETE CASCADE,
    node_type INTEGER NOT NULL CHECK (node_type BETWEEN 0 AND 3),
    config_id INTEGER
);
-- The cascade from a node to its children looks them up by parent.
CREATE INDEX stream_status_by_parent ON stream_status(parent_id);

CREATE TABLE stream_status_attribute (
    id         INTEGER PRIMARY KEY,
    node_id    INTEGER NOT NULL REFERENCES stream_status(id) ON DELETE CASCADE,
    attr_id    TEXT NOT NULL,
    attr_value TEXT,
    flags      TEXT
);
CREATE UNIQUE INDEX stream_status_attribute_by_node ON stream_status_attribute(node_id, attr_id);

-- Active alarms of status attributes; config_id is the id of the alarm definition (alarm_config
-- of the configuration database, which a foreign key cannot reach).
CREATE TABLE stream_status_attribute_alarm (
    id        INTEGER PRIMARY KEY,
    src_id    INTEGER NOT NULL REFERENCES stream_status_attribute(id) ON DELETE CASCADE,
    config_id INTEGER NOT NULL
);
CREATE INDEX stream_status_attribute_alarm_by_attribute
    ON stream_status_attribute_alarm(src_id, config_id);

-- 1 when status nodes or tree attributes have changed since the management side last looked.
CREATE TABLE tree_status_changed (
    id      INTEGER PRIMARY KEY CHECK (id = 1),
    changed INTEGER NOT NULL DEFAULT 0
);
INSERT INTO tree_status_changed (id, changed) VALUES (1, 0);

COMMIT;
