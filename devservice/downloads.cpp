// The download area: /dl/<name> served from the --dl directory, without a token, and the
// installers in it at /install.sh and /install.ps1.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "impl.hpp"

namespace devservice {

namespace {

// A plain file name: no separators, no "..", nothing hidden.
bool safeFileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Response Service::Impl::download(std::string_view rawName) {
  const std::string name = percentDecode(rawName);
  if (opts.dlDir.empty() || !safeFileName(name)) return errorResponse(404, "not found");
  const std::string path = opts.dlDir + "/" + name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return errorResponse(404, "not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorResponse(404, "not found");
  std::ostringstream data;
  data << in.rdbuf();
  // Scripts are text too: PowerShell's irm hands a text answer to iex as a string.
  const bool text = name == "VERSION" || name.ends_with(".txt") || name.ends_with(".sh") ||
                    name.ends_with(".ps1");
  return textResponse(200, data.str(),
                      text ? "text/plain; charset=utf-8" : "application/octet-stream");
}

}  // namespace devservice
