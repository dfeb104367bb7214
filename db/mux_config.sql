-- Configuration database of orrel (default /etc/mux/mux_config.db).
--
-- The management application owns this database: it creates it from this file, writes streams,
-- remux rows, settings and alarm definitions, and records every edit of a stream attribute as a
-- pending change. The daemon only reads it, opening it read-only for each read, except for one
-- write: it marks a pending change as applied (committed = 1) once it has acted on it. The daemon
-- never creates the file or a table.
--
-- What the daemon relies on: the tables and columns below; attribute values stored as text and
-- read in the kind that the catalogue's attr_type gives; a stream's direction stored as the text
-- "0" (input) or "1" (output) in its "stream_direction" attribute; a NULL attr_value counts as
-- an absent attribute. Every connection must switch foreign keys on (PRAGMA foreign_keys = ON)
-- for the cascades to apply; the daemon's connections do.
--
-- attr_type: 0 and 2 are integers (decimal, 0x hexadecimal or leading-zero octal text), 1 and 3
-- texts; 5 is an integer as well but is read for system settings only.
--
-- default_flags: the flags text that the daemon copies into a status attribute row when it
-- creates it (stream_status_attribute.flags); the daemon never reads flags back. The letters
-- tell the management side how to present the attribute:
--   v  shown in the status view
--   t  names or places the node in the tree; a change sets tree_status_changed
--   m  a measurement that changes on every status pass (a candidate for alarm definitions)
--   e  an error indication: a non-empty text or a non-zero number is a fault
-- Attributes that only the configuration holds have no default flags.

BEGIN;

PRAGMA user_version = 1;

-- Catalogue of every attribute name the daemon reads or writes.
CREATE TABLE attribute (
    id            TEXT PRIMARY KEY NOT NULL,
    attr_type     INTEGER NOT NULL,
    default_flags TEXT
);

-- Configured nodes; streams have node_type 0.
CREATE TABLE stream_config (
    id        INTEGER PRIMARY KEY,
    node_type INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE stream_config_attribute (
    id         INTEGER PRIMARY KEY,
    node_id    INTEGER NOT NULL REFERENCES stream_config(id) ON DELETE CASCADE,
    attr_id    TEXT NOT NULL REFERENCES attribute(id),
    attr_value TEXT,
    UNIQUE (node_id, attr_id)
);
-- Finds the streams of one direction.
CREATE INDEX stream_config_attribute_by_value ON stream_config_attribute(attr_id, attr_value);

-- Edits of stream attributes, pending until the daemon marks them committed. timestamp orders
-- the edits of one attribute, the latest pending one is acted on: keep the default's form,
-- UTC "YYYY-MM-DD HH:MM:SS.SSS", which orders as text.
CREATE TABLE stream_config_attribute_change (
    id                         INTEGER PRIMARY KEY,
    stream_config_attribute_id INTEGER NOT NULL
                               REFERENCES stream_config_attribute(id) ON DELETE CASCADE,
    committed                  INTEGER NOT NULL DEFAULT 0,
    timestamp                  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX stream_config_attribute_change_pending
    ON stream_config_attribute_change(stream_config_attribute_id, committed, timestamp);

-- Candidate sources: the service named src_service_name of input stream src_id feeds output
-- stream dst_id; lower priority is preferred.
CREATE TABLE remux_config (
    id               INTEGER PRIMARY KEY,
    src_id           INTEGER NOT NULL REFERENCES stream_config(id) ON DELETE CASCADE,
    src_service_name TEXT,
    dst_id           INTEGER NOT NULL REFERENCES stream_config(id) ON DELETE CASCADE,
    priority         INTEGER NOT NULL DEFAULT 0,
    enabled          INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX remux_config_by_destination ON remux_config(dst_id, priority);
CREATE INDEX remux_config_by_source ON remux_config(src_id);

-- A remux row is only read with at least one attribute.
CREATE TABLE remux_config_attribute (
    id         INTEGER PRIMARY KEY,
    node_id    INTEGER NOT NULL REFERENCES remux_config(id) ON DELETE CASCADE,
    attr_id    TEXT NOT NULL REFERENCES attribute(id),
    attr_value TEXT,
    UNIQUE (node_id, attr_id)
);

-- System-wide settings; the daemon reads the names that begin with "mux_".
CREATE TABLE sys_config_attribute (
    attr_id    TEXT PRIMARY KEY NOT NULL REFERENCES attribute(id),
    attr_value TEXT
);

-- Alarm definitions. The daemon counts, per source, the alarm rows of the status database whose
-- config_id names an enabled "bitrate" definition of a level above 1. threshold is the
-- management side's: bits per second below which "orrelctl alarms watch" raises the alarm on a
-- video or audio stream (NULL: the watcher's default); the daemon does not read it.
CREATE TABLE alarm_config (
    id        INTEGER PRIMARY KEY,
    attr_id   TEXT NOT NULL REFERENCES attribute(id),
    lvl       INTEGER NOT NULL,
    enabled   INTEGER NOT NULL DEFAULT 1,
    threshold INTEGER
);

INSERT INTO attribute (id, attr_type, default_flags) VALUES
    -- configuration of a stream
    ('stream_type',           0, NULL),
    ('stream_direction',      0, NULL),
    ('mcast_ip_addr',         1, NULL),
    ('mcast_port',            0, NULL),
    ('ifname',                1, NULL),
    ('igmp_mode',             0, NULL),
    ('igmp_sources',          1, NULL),
    ('vlan_id',               0, NULL),
    -- the operator's name of a stream (orrelctl); the daemon does not act on it, but like any
    -- attribute of an input a change of it makes the daemon set the input up anew
    ('label',                 1, NULL),
    -- an edit of it on an output stream asks for an immediate switch back; its value is not read
    ('mux_switch_up_oneshot', 1, NULL),
    -- failover triggers of an output (read on every reload; absent or 0: off): continuity
    -- errors per second above which a candidate fails, milliseconds without a PCR, a bitrate
    -- floor in kbit/s and how long the bitrate may stay below it (absent or 0: one pass),
    -- milliseconds without packets on a component of the PMT that the route carries
    ('switch_cc_errors_per_s',      0, NULL),
    ('switch_no_pcr_ms',            0, NULL),
    ('switch_min_bitrate_kbps',     0, NULL),
    ('switch_low_bitrate_ms',       0, NULL),
    ('switch_missing_component_ms', 0, NULL),
    -- how an output's TS packets leave (read when the daemon starts): 1 to 7 per UDP datagram
    -- (absent: 1), and "udp" (bare, the default) or "rtp" (behind an RTP header); the status
    -- tree shows both on the output's stream node, and on an input's stream node what the
    -- daemon found its sender doing (0 and "" until the first datagram it takes)
    ('ts_per_datagram',       0, 'v'),
    ('encapsulation',         1, 'v'),
    -- seamless protection: on an input, the name (label) of the input whose second leg it is
    -- (the same RTP stream over another path; routes name that other input, and the two are
    -- merged into its stream); and on either leg, milliseconds that a gap may wait for the
    -- other leg (1-1000, absent: 50)
    ('leg_of',                1, NULL),
    ('seamless_window_ms',    0, NULL),
    -- a stable identity for an output (read when the output is set up): the program number and
    -- service id it carries whichever candidate is on air (1-65535; absent: each candidate is a
    -- program of its own), and its PMT PID (32-8190; absent: 4096)
    ('output_program_number', 0, NULL),
    ('output_pmt_pid',        0, NULL),
    -- status of a candidate of an output with a stable identity: its components that have no
    -- counterpart on the output and are left out ("" when all are carried)
    ('unmatched_components',  1, 'v'),
    -- a constant bitrate for an output (read when the output is set up): bits per second of TS
    -- (100000-1000000000; absent: the program's own variable rate); null packets fill the gaps,
    -- every datagram is full and PCRs are restamped to their place in the constant-rate stream
    ('output_bitrate',        0, NULL),
    -- status of such an output's stream node: whether in the last second the program needed
    -- more than that rate (1) or not (0), its highest rate over one second (bit/s), and the
    -- packets dropped because they waited half a second for a slot
    ('output_bitrate_exceeded', 0, 'v'),
    ('output_peak_bitrate',     0, 'v'),
    ('output_bitrate_dropped',  0, 'v'),
    -- attributes of remux rows
    ('audio_stream_pid',      0, NULL),
    ('subtitle_stream_pid',   0, NULL),
    ('pcr_sync',              0, NULL),
    -- system settings: seconds, seconds, 0 = no automatic switch back, milliseconds (absent or
    -- 0 = off)
    ('mux_switch_up_timeout',   0, NULL),
    ('mux_switch_down_timeout', 0, NULL),
    ('mux_switch_up_auto',      0, NULL),
    ('mux_input_silence_ms',    0, NULL),
    -- 1: an output's transmit delay comes back down after steady input (absent or 0 = off)
    ('mux_delay_recovery',      0, NULL),
    -- status of an output: its current transmit delay (us)
    ('tx_delay_us',             0, 'v'),
    -- status of streams, services and elementary streams
    ('service_type',          0, 'vt'),
    ('service_name',          1, 'vt'),
    ('service_id',            0, 'vt'),
    ('provider_name',         1, 'v'),
    ('network_name',          1, 'v'),
    ('es_type',               0, 'vt'),
    ('pmt_stream_type',       1, 'v'),
    ('ISO_639_language_code', 1, 'v'),
    ('audio_type',            1, 'v'),
    ('ts_utc_time',           0, 'v'),
    ('sys_utc_time',          0, 'v'),
    ('frame_rate',            1, 'v'),
    ('maximum_bitrate',       0, 'v'),
    ('AC3_type',              1, 'v'),
    ('format_identifier',     0, 'v'),
    ('teletext_type',         0, 'v'),
    ('subtitling_type',       1, 'v'),
    ('CA_system_id',          0, 'v'),
    ('CA_pid',                0, 'v'),
    ('pid',                   0, 'vt'),
    ('node_name',             1, 'vt'),
    ('active',                0, 'vt'),
    ('src_config_id',         0, 'vt'),
    ('src_service_id',        0, 'v'),
    ('src_error',             0, 'vte'),
    -- why a candidate of an output failed ("" while it is healthy): its input's TS error, its
    -- alarms, or the failover trigger that tripped
    ('src_error_reason',      1, 've'),
    ('tr101290_error',        1, 'vte'),
    ('bitrate',               0, 'vm'),
    -- status of input streams: datagrams counted since the input was set up; the RTP counts from
    -- the sequence numbers (0 for bare UDP), the refused ones before any of their TS packets
    -- was read, and the reason of the latest refusal while refusals go on ("" otherwise)
    ('rtp_lost',              0, 'v'),
    ('rtp_reordered',         0, 'v'),
    ('rtp_duplicated',        0, 'v'),
    ('refused_datagrams',     0, 'v'),
    ('refusal',               1, 've'),
    -- status of the legs of a seamlessly protected input: 1 on the input the routes name, 2 on
    -- its second leg, 0 on any other input; per leg the datagrams that came, the numbers since
    -- its first that it never brought, and those that came after their number was given up;
    -- how many microseconds later than the other leg it brings a number (negative: earlier; ""
    -- until both brought some); and on both, the numbers neither leg brought within the window
    ('seamless_leg',          0, 'v'),
    ('leg_received',          0, 'v'),
    ('leg_lost',              0, 'v'),
    ('leg_late',              0, 'v'),
    ('leg_behind_us',         0, 'v'),
    ('seamless_given_up',     0, 'v');

COMMIT;
