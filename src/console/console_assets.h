// The operator console's files (the folder console/ at the top of the
// source tree), compiled into the binary by cmake/embed_files.cmake.
#ifndef LARK_WIRE_CONSOLE_CONSOLE_ASSETS_H_
#define LARK_WIRE_CONSOLE_CONSOLE_ASSETS_H_

#include <string_view>
#include <vector>

namespace lw {

struct ConsoleAsset {
  std::string_view name;    // file name, e.g. "app.js"
  std::string_view bytes;   // the file's content
  std::string_view sha256;  // hex digest of the content
};

// Every file, sorted by name.
const std::vector<ConsoleAsset>& consoleAssets();

}  // namespace lw

#endif  // LARK_WIRE_CONSOLE_CONSOLE_ASSETS_H_
