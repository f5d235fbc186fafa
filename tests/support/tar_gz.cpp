/*
 * Builds a gzip-compressed restricted pax tar archive in memory with libarchive, writing each
 * entry's header and then, for files only, its bytes. The result is the bytes written into a fixed
 * 16 MiB buffer.
 */
#include "support/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace tavrin::test_support {

std::string tar_gz(const std::vector<TarEntry>& entries) {
    // The archive is written into this buffer, and libarchive records in `used` how many of its
    // bytes it filled.
    std::string out(16 * 1024 * 1024, '\0');
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory failed");
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        switch (item.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Regular files and directories get 0755, so extracted files are executable;
                // symlinks get 0777.
                archive_entry_set_perm(entry, 0755);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarEntry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::Kind::File) archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // `used` is final only after close, which flushes the gzip stream, so the buffer is trimmed
    // last.
    out.resize(used);
    return out;
}

}  // namespace tavrin::test_support
