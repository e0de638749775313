/*
 * Streams the entries in list order through libarchive's gzip filter and restricted pax format
 * into one file. Failing to open the output raises the exception, after the writer has been freed.
 */
#include "support/tar_package.h"

#include <archive.h>
#include <stdexcept>

namespace corvalen::test {

void make_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    // The header states how many bytes of content follow it: a regular file holding "abc" declares
    // 3, while a folder, symlink or hard link declares 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.content.size() : 0);
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace corvalen::test
