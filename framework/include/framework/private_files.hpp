#pragma once
// Keeps what a process creates readable by its user only (0600 files, 0700 folders), also in
// folders that libraries underneath (the web engine, GLib) create on their own.
namespace fw::private_files {

// Sets the process's file-creation mask to 077, remembering the one it inherited.
void keep_new_files_private();
// Restores the inherited mask; for programs the process starts for the user (a browser).
// Async-signal-safe: meant for the child between fork and exec.
void restore_inherited_mask();

}  // namespace fw::private_files
