// Counts the rows detection changes: triggers on the tables a pass writes
// (and on the window counts it keeps) add one to test_changes.n for each.
#pragma once

namespace qv::testing {

inline constexpr const char* kCountDetectionChanges =
    "CREATE TABLE test_changes (n INTEGER NOT NULL); INSERT INTO test_changes VALUES (0);"
    "CREATE TRIGGER test_mi_i AFTER INSERT ON malicious_ip BEGIN UPDATE test_changes SET n = n + 1; END;"
    "CREATE TRIGGER test_mi_u AFTER UPDATE ON malicious_ip BEGIN UPDATE test_changes SET n = n + 1; END;"
    "CREATE TRIGGER test_mi_d AFTER DELETE ON malicious_ip BEGIN UPDATE test_changes SET n = n + 1; END;"
    "CREATE TRIGGER test_rh_i AFTER INSERT ON rule_hit_log BEGIN UPDATE test_changes SET n = n + 1; END;"
    "CREATE TRIGGER test_ws_u AFTER UPDATE ON agg_state WHEN new.name = 'detect_window_counts' BEGIN "
    "UPDATE test_changes SET n = n + 1; END;";

}  // namespace qv::testing
