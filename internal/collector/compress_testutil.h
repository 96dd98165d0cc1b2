// Test helper: writes a log file compressed as its suffix says (".gz", ".xz",
// ".bz2"; anything else is written plain), as logrotate would leave it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qv::collector::testing {

// The ASSERT macros return from the function on failure, so it must return void, and the calling
// test carries on unless it checks for fatal failures itself.
inline void WriteLog(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int filter = -1;
  if (path.ends_with(".gz")) filter = ARCHIVE_FILTER_GZIP;
  else if (path.ends_with(".xz")) filter = ARCHIVE_FILTER_XZ;
  else if (path.ends_with(".bz2")) filter = ARCHIVE_FILTER_BZIP2;
  if (filter < 0) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return;
  }
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter(a, filter), ARCHIVE_OK);
  // The raw format adds no archive header or member name, so the file holds just the compressed
  // stream, as gzip or xz would write it. It takes a single regular-file entry; the name "data" is
  // not stored.
  ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "data");
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
  archive_entry_free(e);
  // Closing flushes the compressor's last block and trailer, so its result is checked as well.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace qv::collector::testing
