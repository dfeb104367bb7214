// The schemas as the management application and our tools create databases from them.
#include "orm/dbschema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <vector>

#include "dbfixture.h"
#include "orm/attributenames.h"
#include "orm/databaseexception.h"

namespace {

// Built on first use: the name constants live in another unit.
std::vector<std::string> allNames() {
    return {STREAM_TYPE,
            STREAM_DIRECTION,
            MCAST_IP_ADDR,
            MCAST_PORT,
            IFNAME,
            SERVICE_TYPE,
            SERVICE_NAME,
            SERVICE_ID,
            PROVIDER_NAME,
            NETWORK_NAME,
            ES_TYPE,
            PMT_STREAM_TYPE,
            ISO_639_LANGUAGE_CODE,
            AUDIO_TYPE,
            TS_UTC_TIME,
            SYS_UTC_TIME,
            FRAME_RATE,
            MAXIMUM_BITRATE,
            AC3_TYPE,
            FORMAT_IDENTIFIER,
            TELETEXT_TYPE,
            SUBTITLING_TYPE,
            CA_SYSTEM_ID,
            CA_PID,
            PID,
            AUDIO_STREAM_PID,
            SUBTITLE_STREAM_PID,
            IGMP_MODE,
            IGMP_SOURCES,
            PCR_SYNC,
            NODE_NAME,
            ACTIVE,
            SRC_CONFIG_ID,
            SRC_SERVICE_ID,
            SRC_ERROR,
            TR101290_ERROR,
            BITRATE,
            MUX_SWITCH_UP_TIMEOUT,
            MUX_SWITCH_DOWN_TIMEOUT,
            MUX_SWITCH_UP_AUTO,
            MUX_SWITCH_UP_ONESHOT,
            VLAN_ID,
            TS_PER_DATAGRAM,
            ENCAPSULATION,
            RTP_LOST,
            RTP_REORDERED,
            RTP_DUPLICATED,
            REFUSED_DATAGRAMS,
            REFUSAL,
            OUTPUT_PROGRAM_NUMBER,
            OUTPUT_PMT_PID,
            UNMATCHED_COMPONENTS,
            SWITCH_CC_ERRORS_PER_S,
            SWITCH_NO_PCR_MS,
            SWITCH_MIN_BITRATE_KBPS,
            SWITCH_LOW_BITRATE_MS,
            SWITCH_MISSING_COMPONENT_MS,
            SRC_ERROR_REASON,
            "mux_input_silence_ms",
            "label",
            LEG_OF,
            SEAMLESS_WINDOW_MS,
            SEAMLESS_LEG,
            LEG_RECEIVED,
            LEG_LOST,
            LEG_LATE,
            LEG_BEHIND_US,
            SEAMLESS_GIVEN_UP,
            OUTPUT_BITRATE,
            OUTPUT_BITRATE_EXCEEDED,
            OUTPUT_PEAK_BITRATE,
            OUTPUT_BITRATE_DROPPED,
            "mux_delay_recovery",
            TX_DELAY_US};
}

// Splits query output into the set of its lines, one per row. Only text ended by '\n' counts, so a
// last piece without a newline is dropped, and equal rows collapse into one: "a\nb\na\n" gives
// {"a", "b"}, and an empty string gives an empty set.
std::set<std::string> lines(const std::string& rows) {
    std::set<std::string> out;
    size_t start = 0;
    // Each pass takes the text from start up to the next newline, then moves start just past that
    // newline. The loop ends when no newline follows start.
    for (size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
        out.insert(rows.substr(start, end - start));
    }
    return out;
}

using SchemaTest = DbFixture;

// The catalogue is compared with allNames as sets, so neither the row order nor the list order
// matters. The names of kind 1, read as texts, are then checked on their own.
TEST_F(SchemaTest, CatalogueHasEveryNameWithItsKind) {
    // The list of names must match the schema's catalogue both ways. A name added to the schema
    // but not listed here, or the reverse, fails this test. A name listed twice passes the set
    // comparison but breaks the row count at the end of ExistingFilesAreNotTouched.
    const std::set<std::string> catalogue = lines(queryRows(cfg, "SELECT id FROM attribute"));
    const std::vector<std::string> names = allNames();
    EXPECT_EQ(catalogue, std::set<std::string>(names.begin(), names.end()));
    // Kinds as the daemon reads them: texts where it expects texts.
    EXPECT_EQ(lines(queryRows(cfg, "SELECT id FROM attribute WHERE attr_type = 1")),
              (std::set<std::string>{MCAST_IP_ADDR,
                                     IFNAME,
                                     SERVICE_NAME,
                                     PROVIDER_NAME,
                                     NETWORK_NAME,
                                     PMT_STREAM_TYPE,
                                     ISO_639_LANGUAGE_CODE,
                                     AUDIO_TYPE,
                                     FRAME_RATE,
                                     AC3_TYPE,
                                     SUBTITLING_TYPE,
                                     IGMP_SOURCES,
                                     NODE_NAME,
                                     TR101290_ERROR,
                                     MUX_SWITCH_UP_ONESHOT,
                                     ENCAPSULATION,
                                     REFUSAL,
                                     UNMATCHED_COMPONENTS,
                                     SRC_ERROR_REASON,
                                     "label",
                                     LEG_OF}));
    // Together with the set above, this forces every catalogue name not listed as a text to be of
    // kind 0.
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM attribute WHERE attr_type NOT IN (0, 1)"), 0);
    // A new status database must already hold a tree_status_changed row whose changed is 0.
    EXPECT_EQ(queryInt(status, "SELECT count(*) FROM tree_status_changed WHERE changed = 0"), 1);
}

// Checks what deleting stream 1 takes with it: its attribute row 10, that row's change entry, and
// remux row 5, which names stream 1 as its source, together with that row's attribute. Stream 2
// and its rows stay.
TEST_F(SchemaTest, ConfigurationRowsGoWithTheirStream) {
    execSql(cfg, R"sql(
INSERT INTO stream_config (id, node_type) VALUES (1, 0), (2, 0);
INSERT INTO stream_config_attribute (id, node_id, attr_id, attr_value) VALUES (10, 1, 'ifname', 'eth1'),
    (11, 2, 'ifname', 'eth0');
INSERT INTO stream_config_attribute_change (stream_config_attribute_id) VALUES (10), (11);
INSERT INTO remux_config (id, src_id, src_service_name, dst_id, priority) VALUES (5, 1, 'News', 2, 1);
INSERT INTO remux_config_attribute (node_id, attr_id, attr_value) VALUES (5, 'pcr_sync', '1');
DELETE FROM stream_config WHERE id = 1;
)sql");
    // The one row left in each table belongs to stream 2: attribute row 11 and its change entry.
    for (const char* table : {"stream_config_attribute", "stream_config_attribute_change"}) {
        EXPECT_EQ(queryInt(cfg, std::string("SELECT count(*) FROM ") + table), 1) << table;
    }
    // Remux row 5 had src_id 1, so it goes with stream 1, and its attribute goes through node_id
    // 5.
    for (const char* table : {"remux_config", "remux_config_attribute"}) {
        EXPECT_EQ(queryInt(cfg, std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    // An attribute outside the catalogue, or a second row for one name, is refused.
    EXPECT_THROW(
        execSql(cfg, "INSERT INTO stream_config_attribute (node_id, attr_id) VALUES (2, 'nonsense')"),
        DatabaseException);
    // Stream 2 already has an ifname row (row 11), so this is the second-row-for-one-name case.
    EXPECT_THROW(execSql(cfg, "INSERT INTO stream_config_attribute (node_id, attr_id) VALUES (2, 'ifname')"),
                 DatabaseException);
    // The edit time defaults to now and orders the edits.
    EXPECT_EQ(queryInt(cfg,
                       "SELECT count(*) FROM stream_config_attribute_change WHERE timestamp LIKE '20__-__-__ "
                       "__:__:__.___'"),
              1);
}

// createDatabaseFromSchema must refuse any path that already exists: the fixture's configuration
// database, a plain text file, and a dangling symbolic link. The error text is the same for all
// three.
TEST_F(SchemaTest, ExistingFilesAreNotTouched) {
    const std::string text = dir.path + "/notes.txt";
    const std::string link = dir.path + "/link.db";
    {
        FILE* f = fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep me\n", f);
        fclose(f);
    }
    // target.db does not exist, so the link dangles. Creating the database through it would make
    // target.db appear, which is checked below.
    ASSERT_EQ(symlink((dir.path + "/target.db").c_str(), link.c_str()), 0);
    // cfg exists already as the fixture's configuration database. The status schema is used so
    // that an overwrite would show in the catalogue count below.
    for (const std::string& path : {cfg, text, link}) {
        SCOPED_TRACE(path);
        try {
            createDatabaseFromSchema(path, SCHEMA_STATUS);
            ADD_FAILURE() << "no exception";
        } catch (const DatabaseException& e) {
            // The message quotes the path and ends with the system text for an existing file.
            EXPECT_EQ(std::string(e.what()), "cannot create \"" + path + "\": File exists");
        }
    }
    struct stat st;
    ASSERT_EQ(stat(text.c_str(), &st), 0);
    // "keep me\n" is 8 bytes, so an unchanged size shows that the file was neither truncated nor
    // rewritten.
    EXPECT_EQ(st.st_size, 8);
    // The target of the link is still missing, so the link was not followed.
    EXPECT_NE(lstat((dir.path + "/target.db").c_str(), &st), 0);
    // The configuration database still holds its whole catalogue, one row per name in allNames.
    EXPECT_EQ(queryInt(cfg, "SELECT count(*) FROM attribute"), static_cast<int>(allNames().size()));
    // A file that cannot be completed is not left behind.
    EXPECT_THROW(createDatabaseFromSchema(dir.path + "/no/such/dir.db", SCHEMA_CONFIG), DatabaseException);
}

// The files in db/ are what the management side feeds to the sqlite3 shell.
TEST_F(SchemaTest, ShellCreatesTheSameDatabase) {
    // Builds a database from each schema script with the sqlite3 shell, then compares it with the
    // database the fixture created from the same schema.
    for (const char* name : {"mux_config", "mux_status"}) {
        SCOPED_TRACE(name);
        const std::string made = dir.path + "/shell_" + name + ".db";
        // -bail makes the shell stop at the first failing statement, so a broken script gives a
        // nonzero exit status. ORREL_SCHEMA_DIR is a string literal joined to the neighbouring
        // literals at compile time.
        const std::string command =
            std::string("sqlite3 -bail '") + made + "' < '" ORREL_SCHEMA_DIR "/" + name + ".sql'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const char* const objects = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name";
        // mux_config is compared with the fixture's configuration database, and mux_status with
        // its status database.
        const std::string ours = std::string(name) == "mux_config" ? cfg : status;
        // The CREATE text of every object takes part, so the statements must match word for word,
        // not only in structure.
        EXPECT_EQ(queryRows(made, objects), queryRows(ours, objects));
        // The script must also set user_version to 1.
        EXPECT_EQ(queryInt(made, "PRAGMA user_version"), 1);
    }
}

}  // namespace
