// The launcher's fixed table of built-in tools: eight AI web services and nineteen desktop programs, in the
// order every consumer walks them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace tavolet::desktop_programs {

// Where a desktop tool's executable may be, with "/" as separator, relative to the base folder named.
struct DesktopToolSpec {
  std::span<const std::string_view> executable_names;      // compared without regard to ASCII case
  std::span<const std::string_view> local_app_data_paths;  // under LOCALAPPDATA
  std::span<const std::string_view> program_files_paths;   // under ProgramFiles and ProgramFiles(x86)
};

struct WebTool {
  std::string_view url;  // the service's home page
};

using BuiltinToolKind = std::variant<WebTool, DesktopToolSpec>;

struct BuiltinTool {
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::span<const std::string_view> keywords;
  std::string_view category;
  BuiltinToolKind kind;

  bool is_web() const { return std::holds_alternative<WebTool>(kind); }
  // The address of a web tool; none for a desktop program.
  std::optional<std::string_view> web_url() const;
  const DesktopToolSpec* desktop_spec() const { return std::get_if<DesktopToolSpec>(&kind); }
  // Desktop programs can be pointed at another executable; web tools cannot.
  bool relinkable() const { return !is_web(); }
};

// All 27, in table order ("chatgpt" first, "mubu" last).
std::span<const BuiltinTool> builtin_tools();

// Exact, case-sensitive match of the whole id.
const BuiltinTool* builtin_tool_by_id(std::string_view id);

// The maker's download page of a built-in desktop tool; none for web tools and unknown ids.
std::optional<std::string_view> builtin_tool_download_page(std::string_view id);

}  // namespace tavolet::desktop_programs
