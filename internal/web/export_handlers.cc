// The CSV downloads of the address list, the block history and the
// whitelist, streamed as they are read.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/web/handlers.h"
#include "internal/web/pages.h"

namespace qv::web {

namespace {

// The header's length also decides how many columns are read from each row, so it must match the
// SELECT list in number and order.
struct ExportType {
  std::string_view name;
  std::vector<std::string> header;
  std::string_view sql;
};

// In "ips" any blocked row wins over newer ones: a blocked row with id 1 and an unblocked one with
// id 2 give "blocked". Without a blocked row the status with the highest id counts, and an address
// with no rows gets "".
const ExportType kExports[] = {
    {"ips",
     {"client_ip", "category", "sources", "country", "rdns", "total_requests", "first_seen", "last_seen",
      "block_state"},
     "SELECT p.client_ip, p.category, p.sources, p.country, p.rdns, p.total_requests, COALESCE(p.first_seen,''), "
     "COALESCE(p.last_seen,''), CASE WHEN EXISTS (SELECT 1 FROM malicious_ip m WHERE m.client_ip = p.client_ip "
     "AND m.status='blocked') THEN 'blocked' ELSE COALESCE((SELECT m.status FROM malicious_ip m "
     "WHERE m.client_ip = p.client_ip ORDER BY m.id DESC LIMIT 1), '') END "
     "FROM ip_profile p ORDER BY p.total_requests DESC"},
    {"blocklist",
     {"client_ip", "rule_code", "severity", "status", "offense_count", "detected_at", "expires_at", "unblocked_at",
      "unblocked_by"},
     "SELECT client_ip, rule_code, severity, status, offense_count, detected_at, COALESCE(expires_at,''), "
     "COALESCE(unblocked_at,''), unblocked_by FROM malicious_ip ORDER BY detected_at DESC"},
    {"whitelist", {"ip_cidr", "note", "created_at"}, "SELECT ip_cidr, note, created_at FROM whitelist_ip ORDER BY id"},
};

// Tested after a whole record is appended, so a chunk may be somewhat larger, but the buffer never
// grows with the size of the table.
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

// Appends one line to out. An empty field leaves nothing between its commas.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    // The cast is needed because isspace is undefined for negative values, which the bytes of
    // UTF-8 text can be where char is signed.
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && std::isspace(static_cast<unsigned char>(f.front())));
    // A spreadsheet runs a cell that begins like a formula; what the rows
    // hold comes from outside (an attacker's own PTR name, notification
    // subjects), so such a cell is written as text.
    const bool formula = !f.empty() && std::string_view("=+-@\t\r").find(f.front()) != std::string_view::npos;
    // The apostrophe goes inside the quotes when there are any: =1+1 becomes '=1+1, and =A1,B1
    // becomes "'=A1,B1".
    if (!quote) {
      if (formula) out += '\'';
      out += f;
      continue;
    }
    out += '"';
    if (formula) out += '\'';
    for (char c : f) {
      // A quote inside a quoted field is doubled: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// Returns true only when everything was written. failed is called for an error of rows itself, not
// for a client that left.
bool StreamCSV(httplib::DataSink& sink, const std::vector<std::string>& header, const CSVRows& rows,
               const std::function<void(const Error&)>& failed) {
  // The UTF-8 byte order mark, by which spreadsheets recognise the encoding. It waits in the
  // buffer with the header, so a table without rows still gives a file with headings.
  std::string buf = "\xEF\xBB\xBF";
  AppendCSVRecord(buf, header);
  // A failed write also ends rows with an error; this flag tells the two apart.
  bool gone = false;
  auto st = rows([&](const std::vector<std::string>& fields) -> Status {
    AppendCSVRecord(buf, fields);
    if (buf.size() >= kFlushAt) {
      if (!sink.write(buf.data(), buf.size())) {
        gone = true;
        return Fail("client went away");
      }
      buf.clear();
    }
    return {};
  });
  if (gone) return false;
  if (!st) {
    // Ending without the last chunk makes the browser report a failed
    // download instead of keeping a file that looks complete.
    failed(st.error());
    if (!buf.empty()) sink.write(buf.data(), buf.size());
    return false;
  }
  if (!buf.empty() && !sink.write(buf.data(), buf.size())) return false;
  // Sends the closing chunk, so it must follow the last write.
  sink.done();
  return true;
}

// The query for the rows runs after this handler has returned, when the server asks for the body.
// The status can no longer change then, which is why the type and the statement are checked here
// first.
void HandlerContext::Export(const Request& r, Response& w) const {
  const std::string type = webui::QueryValue(r, "type");
  // Points into a static table, so the provider can still use it later.
  const ExportType* ex = nullptr;
  for (const auto& e : kExports) {
    if (e.name == type) ex = &e;
  }
  if (!ex) {
    w.status = 400;
    w.set_content("unknown export type\n", "text/plain; charset=utf-8");
    return;
  }
  // A statement that cannot even be prepared fails before the download starts.
  {
    // The block ends the lease before the download runs its own query.
    auto lease = rdb->Acquire();
    std::string err;
    if (!lease) {
      err = lease.error().message();
    } else if (auto st = (*lease)->Prepare(ex->sql); !st) {
      err = st.error().message();
    }
    if (!err.empty()) {
      w.status = 500;
      w.set_content(err + "\n", "text/plain; charset=utf-8");
      return;
    }
  }
  std::string stamp;
  // "2027-01-03 12:00:00" becomes "20270103_120000".
  for (char c : FormatLocal(SystemClock()())) {
    if (c == ' ') stamp += '_';
    if (std::isdigit(static_cast<unsigned char>(c))) stamp += c;
  }
  w.status = 200;
  // By now type equals one of the table's names, so no other request text enters the header.
  w.set_header("Content-Disposition", "attachment; filename=quorvane_" + type + "_" + stamp + ".csv");
  store::DB* pool = rdb;
  // The pool and the entry are captured by value because the handler's locals are gone when this
  // runs.
  w.set_chunked_content_provider("text/csv; charset=utf-8", [pool, ex](size_t, httplib::DataSink& sink) {
    const CSVRows rows = [&](const CSVEmit& emit) {
      // One vector is reused for each row; emit has copied its text into the buffer before the
      // next row overwrites it.
      std::vector<std::string> fields(ex->header.size());
      return pool->Query(ex->sql, {}, std::function<Status(const store::Row&)>([&](const store::Row& row) {
                           for (size_t i = 0; i < fields.size(); ++i) fields[i] = row.Text(static_cast<int>(i));
                           return emit(fields);
                         }));
    };
    return StreamCSV(sink, ex->header, rows, [ex](const Error& e) {
      log::Printf("ERROR: [web] export {}: {}", ex->name, e.message());
    });
  });
}

}  // namespace qv::web
