// Test support: writing, reading and listing files, with the standard library only, so that the
// set-up and the checks do not lean on the code under test.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Writes `content` to `path`, creating its parent folders; throws when it cannot.
void WriteFile(const std::string& path, const std::string& content);
// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Every entry under `root`, one line each, in byte order of the lines: "name/" for a folder,
// "name -> target" for a link, "name |special|" for anything else that is not a file (a FIFO,
// a socket), "name=content" for a file. Names are relative to `root`, with '/' between
// elements. Links are listed, never followed. Empty when `root` does not exist.
//   a/          (a folder)
//   a/b.log=hi  (a file holding "hi")
std::vector<std::string> Tree(const std::string& root);

// `count` folder names of 40 characters each, joined with `separator`: paths past a length limit
// made of names that every file system takes (Linux allows 255 bytes a name).
//   LongFolderNames('s', 2, '/') => Folder-s-01-sss...s/Folder-s-02-sss...s
std::string LongFolderNames(char letter, int count, char separator);

}  // namespace testutil
