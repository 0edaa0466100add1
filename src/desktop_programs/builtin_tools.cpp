/*
 * Holds the fixed catalogue of tools the program knows, web sites and desktop programs alike, and
 * answers lookups in it. Short constant lists of aliases, keywords, program names and install
 * paths come first, with the platform choosing which set of names and paths is compiled. The rows
 * of the table only view those lists, and the kind stored in a row tells a web address from a
 * desktop program's search lists. Download pages sit in a second table that is joined to the first
 * by id, so an id has to be spelled the same in both.
 */
#include "desktop_programs/builtin_tools.h"

#include <array>
#include <utility>

namespace tavolet::desktop_programs {
namespace {

using sv = std::string_view;

// One static array per list of the table, so that the records can view them.
#define TAVOLET_LIST(name, ...) constexpr auto name = std::to_array<sv>({__VA_ARGS__})

// Stands for a list without entries. An array made by the macro needs at least one element, so a
// row with nothing to list passes this span instead.
constexpr std::span<const sv> kNone{};

// Web tools.
TAVOLET_LIST(kChatgptAliases, "GPT", "OpenAI");
// Keywords describe a field of use and are shared freely: "对话" stands in six of the eight web
// lists. A keyword therefore points to a group of tools, while the id names a single one.
TAVOLET_LIST(kChatgptKeywords, "对话", "写作", "推理", "问答");
TAVOLET_LIST(kClaudeAliases, "Anthropic", "小克");
TAVOLET_LIST(kClaudeKeywords, "对话", "写作", "编程", "长文本");
TAVOLET_LIST(kDeepseekAliases, "深度求索", "DS");
TAVOLET_LIST(kDeepseekKeywords, "对话", "推理", "编程", "问答");
TAVOLET_LIST(kKimiAliases, "月之暗面", "Moonshot");
TAVOLET_LIST(kKimiKeywords, "对话", "搜索", "长文本", "写作");
TAVOLET_LIST(kDoubaoAliases, "Doubao");
TAVOLET_LIST(kDoubaoKeywords, "对话", "写作", "搜索", "问答");
TAVOLET_LIST(kGeminiAliases, "Google Gemini", "谷歌 AI");
TAVOLET_LIST(kGeminiKeywords, "对话", "写作", "研究", "多模态");
TAVOLET_LIST(kPerplexityAliases, "PPLX", "秘塔海外");
TAVOLET_LIST(kPerplexityKeywords, "搜索", "研究", "资料", "问答");
TAVOLET_LIST(kNotebooklmAliases, "Notebook LM", "Google NotebookLM");
TAVOLET_LIST(kNotebooklmKeywords, "笔记", "资料", "研究", "总结");

// Desktop tools.
TAVOLET_LIST(kEditorKeywords, "编程", "代码", "开发", "编辑器");
// Aliases need not be unique either. "AI IDE" belongs to Cursor, Windsurf and TRAE, and "OpenAI"
// to both ChatGPT and Codex, so code that matches on them must expect several rows.
TAVOLET_LIST(kCursorAliases, "代码编辑器", "AI IDE");
TAVOLET_LIST(kVscodeAliases, "VS Code", "Code");
TAVOLET_LIST(kWindsurfAliases, "Codeium", "AI IDE");
TAVOLET_LIST(kTraeAliases, "Trae CN", "AI IDE");
TAVOLET_LIST(kWorkbuddyAliases, "腾讯搭子");
TAVOLET_LIST(kCodexAliases, "OpenAI");
TAVOLET_LIST(kHarnessAliases, "deepseekharness");
TAVOLET_LIST(kDumateAliases, "DuMate");
// This is the desktop program's list; the web tool of the same display name has its own in
// kClaudeAliases.
TAVOLET_LIST(kClaudeAppAliases, "Cowork");
TAVOLET_LIST(kWechatAliases, "WeChat", "Weixin");
TAVOLET_LIST(kWpsAliases, "金山办公");
TAVOLET_LIST(kWordAliases, "文档");
TAVOLET_LIST(kExcelAliases, "表格");
TAVOLET_LIST(kPptAliases, "PowerPoint", "演示");
TAVOLET_LIST(kBaiduAliases, "BaiduNetdisk");
TAVOLET_LIST(kMubuAliases, "Mubu", "幕布笔记");
TAVOLET_LIST(kMubuKeywords, "笔记", "大纲", "思维导图");


// Each desktop tool's program as it is named and installed on this platform. On Linux the per-user bases are
// ~/.local/bin and $XDG_DATA_HOME, the machine bases /opt and /usr/share; the office programs and 360zip have
// no Linux build, so they are never found and their download page is offered.
#if defined(_WIN32)
TAVOLET_LIST(kCursorExe, "Cursor.exe");
// The Local and Program lists hold relative paths without their base folder, written with forward
// slashes on Windows too.
TAVOLET_LIST(kCursorLocal, "Programs/cursor/Cursor.exe");
TAVOLET_LIST(kCursorProgram, "Cursor/Cursor.exe");
TAVOLET_LIST(kVscodeExe, "Code.exe");
TAVOLET_LIST(kVscodeLocal, "Programs/Microsoft VS Code/Code.exe");
TAVOLET_LIST(kVscodeProgram, "Microsoft VS Code/Code.exe");
TAVOLET_LIST(kWindsurfExe, "Windsurf.exe");
TAVOLET_LIST(kWindsurfLocal, "Programs/Windsurf/Windsurf.exe");
TAVOLET_LIST(kWindsurfProgram, "Windsurf/Windsurf.exe");
// Two editions count as one tool: either program name stands for TRAE, and both path lists carry a
// folder for each edition.
TAVOLET_LIST(kTraeExe, "Trae.exe", "Trae CN.exe");
TAVOLET_LIST(kTraeLocal, "Programs/Trae/Trae.exe", "Programs/Trae CN/Trae CN.exe");
TAVOLET_LIST(kTraeProgram, "Trae/Trae.exe", "Trae CN/Trae CN.exe");
TAVOLET_LIST(kWorkbuddyExe, "WorkBuddy.exe");
TAVOLET_LIST(kWorkbuddyLocal, "Programs/WorkBuddy/WorkBuddy.exe");
TAVOLET_LIST(kWorkbuddyProgram, "WorkBuddy/WorkBuddy.exe");
TAVOLET_LIST(kCodexExe, "Codex.exe");
TAVOLET_LIST(kCodexLocal, "Programs/Codex/Codex.exe");
TAVOLET_LIST(kCodexProgram, "Codex/Codex.exe");
// Three spellings of the file name are listed, but the path lists below know only the one with the
// space.
TAVOLET_LIST(kHarnessExe, "DeepSeek Harness.exe", "DeepSeekHarness.exe", "deepseek-harness.exe");
TAVOLET_LIST(kHarnessLocal, "Programs/DeepSeek Harness/DeepSeek Harness.exe");
TAVOLET_LIST(kHarnessProgram, "DeepSeek Harness/DeepSeek Harness.exe");
TAVOLET_LIST(kDumateExe, "DuMate.exe", "Dumate.exe");
TAVOLET_LIST(kDumateLocal, "Programs/DuMate/DuMate.exe");
TAVOLET_LIST(kDumateProgram, "DuMate/DuMate.exe");
TAVOLET_LIST(kClaudeAppExe, "Claude.exe");
TAVOLET_LIST(kClaudeAppLocal, "Programs/Claude/Claude.exe");
TAVOLET_LIST(kClaudeAppProgram, "Claude/Claude.exe");
TAVOLET_LIST(kQoderExe, "Qoder.exe");
TAVOLET_LIST(kQoderLocal, "Programs/Qoder/Qoder.exe");
TAVOLET_LIST(kQoderProgram, "Qoder/Qoder.exe");
TAVOLET_LIST(kWechatExe, "WeChat.exe", "Weixin.exe");
// The program goes by two names, each with its own folder. There is no Local list for it, and its
// row passes kNone in that place on both platforms.
TAVOLET_LIST(kWechatProgram, "Tencent/WeChat/WeChat.exe", "Tencent/Weixin/Weixin.exe");
TAVOLET_LIST(kWpsExe, "wps.exe");
// No machine-wide path is listed for WPS on Windows, which leaves the program name as the only
// entry to search by. The constant still exists, because the table below names it on both
// platforms.
constexpr std::span<const sv> kWpsProgram = kNone;
TAVOLET_LIST(kWordExe, "WINWORD.EXE");
// The same Office16 folder with and without the "root" level in between; Excel and PowerPoint
// follow the same pattern.
TAVOLET_LIST(kWordProgram, "Microsoft Office/root/Office16/WINWORD.EXE",
             "Microsoft Office/Office16/WINWORD.EXE");
TAVOLET_LIST(kExcelExe, "EXCEL.EXE");
TAVOLET_LIST(kExcelProgram, "Microsoft Office/root/Office16/EXCEL.EXE",
             "Microsoft Office/Office16/EXCEL.EXE");
TAVOLET_LIST(kPptExe, "POWERPNT.EXE");
TAVOLET_LIST(kPptProgram, "Microsoft Office/root/Office16/POWERPNT.EXE",
             "Microsoft Office/Office16/POWERPNT.EXE");
TAVOLET_LIST(kZipExe, "360zip.exe");
TAVOLET_LIST(kZipProgram, "360/360zip/360zip.exe");
TAVOLET_LIST(kBaiduExe, "BaiduNetdisk.exe");
TAVOLET_LIST(kBaiduLocal, "BaiduNetdisk/BaiduNetdisk.exe");
TAVOLET_LIST(kBaiduProgram, "BaiduNetdisk/BaiduNetdisk.exe");
TAVOLET_LIST(kQqExe, "QQ.exe");
TAVOLET_LIST(kQqProgram, "Tencent/QQ/QQ.exe", "Tencent/QQ/Bin/QQ.exe");
TAVOLET_LIST(kMubuExe, "Mubu.exe");
// Covers three places, one of them outside "Programs" and one whose folder has the Chinese name
// while the program file keeps the Latin one.
TAVOLET_LIST(kMubuLocal, "Programs/Mubu/Mubu.exe", "Mubu/Mubu.exe", "Programs/幕布/Mubu.exe");
TAVOLET_LIST(kMubuProgram, "Mubu/Mubu.exe", "幕布/Mubu.exe");
#else
// From here on each constant of the Windows branch is defined again under the same name, since the
// table is shared. A tool added to one branch needs its constants in the other as well, or that
// platform no longer compiles.
TAVOLET_LIST(kCursorExe, "cursor");
// The per-user entries are bare file names, as a program in ~/.local/bin lies there directly,
// while the machine entries below name a folder first.
TAVOLET_LIST(kCursorLocal, "cursor");
// Linux file systems usually tell upper from lower case, so both spellings of the folder are
// listed.
TAVOLET_LIST(kCursorProgram, "cursor/cursor", "Cursor/cursor");
TAVOLET_LIST(kVscodeExe, "code");
TAVOLET_LIST(kVscodeLocal, "code");
// Two folder names for the same program file, "code".
TAVOLET_LIST(kVscodeProgram, "code/code", "visual-studio-code/code");
TAVOLET_LIST(kWindsurfExe, "windsurf");
TAVOLET_LIST(kWindsurfLocal, "windsurf");
TAVOLET_LIST(kWindsurfProgram, "windsurf/windsurf", "Windsurf/windsurf");
TAVOLET_LIST(kTraeExe, "trae", "trae-cn");
TAVOLET_LIST(kTraeLocal, "trae", "trae-cn");
TAVOLET_LIST(kTraeProgram, "trae/trae", "trae-cn/trae-cn");
TAVOLET_LIST(kWorkbuddyExe, "workbuddy");
TAVOLET_LIST(kWorkbuddyLocal, "workbuddy");
TAVOLET_LIST(kWorkbuddyProgram, "workbuddy/workbuddy", "WorkBuddy/workbuddy");
// The entry is "codex-desktop", not plain "codex", so a command of the shorter name is not in the
// list. The Claude program is listed as "claude-desktop" in the same way.
TAVOLET_LIST(kCodexExe, "codex-desktop");
TAVOLET_LIST(kCodexLocal, "codex-desktop");
TAVOLET_LIST(kCodexProgram, "codex-desktop/codex-desktop");
TAVOLET_LIST(kHarnessExe, "deepseek-harness", "deepseekharness");
TAVOLET_LIST(kHarnessLocal, "deepseek-harness");
TAVOLET_LIST(kHarnessProgram, "deepseek-harness/deepseek-harness");
TAVOLET_LIST(kDumateExe, "dumate");
TAVOLET_LIST(kDumateLocal, "dumate");
TAVOLET_LIST(kDumateProgram, "dumate/dumate", "DuMate/dumate");
TAVOLET_LIST(kClaudeAppExe, "claude-desktop");
TAVOLET_LIST(kClaudeAppLocal, "claude-desktop");
TAVOLET_LIST(kClaudeAppProgram, "claude-desktop/claude-desktop");
TAVOLET_LIST(kQoderExe, "qoder");
TAVOLET_LIST(kQoderLocal, "qoder");
TAVOLET_LIST(kQoderProgram, "qoder/qoder", "Qoder/qoder");
TAVOLET_LIST(kWechatExe, "wechat");
TAVOLET_LIST(kWechatProgram, "wechat/wechat");
TAVOLET_LIST(kWpsExe, "wps");
// Unlike on Windows, a path is given here; it runs through several folders and, with the base
// /opt, reads /opt/kingsoft/wps-office/office6/wps.
TAVOLET_LIST(kWpsProgram, "kingsoft/wps-office/office6/wps");
// The office programs and 360zip: nothing to look for.
constexpr std::span<const sv> kWordExe = kNone, kWordProgram = kNone;
// Plain spans can take the place of the arrays used elsewhere, because app() accepts spans and an
// array converts to one.
constexpr std::span<const sv> kExcelExe = kNone, kExcelProgram = kNone;
constexpr std::span<const sv> kPptExe = kNone, kPptProgram = kNone;
constexpr std::span<const sv> kZipExe = kNone, kZipProgram = kNone;
TAVOLET_LIST(kBaiduExe, "baidunetdisk");
TAVOLET_LIST(kBaiduLocal, "baidunetdisk");
TAVOLET_LIST(kBaiduProgram, "baidunetdisk/baidunetdisk");
TAVOLET_LIST(kQqExe, "qq");
TAVOLET_LIST(kQqProgram, "QQ/qq");
TAVOLET_LIST(kMubuExe, "mubu");
TAVOLET_LIST(kMubuLocal, "mubu");
TAVOLET_LIST(kMubuProgram, "mubu/mubu", "Mubu/mubu");
#endif

#undef TAVOLET_LIST

// Makes a web row. Storing the address as a WebTool is what lets web_url() recognise the row
// later.
constexpr BuiltinTool web(sv id, sv name, std::span<const sv> aliases, std::span<const sv> keywords,
                          sv category, sv url) {
  return BuiltinTool{id, name, aliases, keywords, category, WebTool{url}};
}
// Makes a desktop row. The last three parameters share one type, so lists passed in the wrong
// order still compile; the order is program names, per-user paths, machine paths.
constexpr BuiltinTool app(sv id, sv name, std::span<const sv> aliases, std::span<const sv> keywords,
                          sv category, std::span<const sv> exe, std::span<const sv> local,
                          std::span<const sv> program) {
  return BuiltinTool{id, name, aliases, keywords, category, DesktopToolSpec{exe, local, program}};
}

// Eight web rows followed by nineteen desktop rows, in the order in which builtin_tools() hands
// them out. The size is written out, so a further row does not compile until it is raised. Ids
// must stay unique, because the lookup stops at the first match; display names may repeat, as
// "Claude" does for the ids "claude" and "claude_app".
const std::array<BuiltinTool, 27> kTools{
    web("chatgpt", "ChatGPT", kChatgptAliases, kChatgptKeywords, "AI 助手", "https://chatgpt.com"),
    web("claude", "Claude", kClaudeAliases, kClaudeKeywords, "AI 助手", "https://claude.ai"),
    web("deepseek", "DeepSeek", kDeepseekAliases, kDeepseekKeywords, "AI 助手", "https://chat.deepseek.com"),
    web("kimi", "Kimi", kKimiAliases, kKimiKeywords, "AI 助手", "https://kimi.moonshot.cn"),
    web("doubao", "豆包", kDoubaoAliases, kDoubaoKeywords, "AI 助手", "https://www.doubao.com"),
    web("gemini", "Gemini", kGeminiAliases, kGeminiKeywords, "AI 助手", "https://gemini.google.com"),
    web("perplexity", "Perplexity", kPerplexityAliases, kPerplexityKeywords, "研究工具",
        "https://www.perplexity.ai"),
    web("notebooklm", "NotebookLM", kNotebooklmAliases, kNotebooklmKeywords, "研究工具",
        "https://notebooklm.google.com"),
    app("cursor", "Cursor", kCursorAliases, kEditorKeywords, "开发工具", kCursorExe, kCursorLocal,
        kCursorProgram),
    app("vscode", "Visual Studio Code", kVscodeAliases, kEditorKeywords, "开发工具", kVscodeExe, kVscodeLocal,
        kVscodeProgram),
    app("windsurf", "Windsurf", kWindsurfAliases, kEditorKeywords, "开发工具", kWindsurfExe, kWindsurfLocal,
        kWindsurfProgram),
    app("trae", "TRAE", kTraeAliases, kEditorKeywords, "开发工具", kTraeExe, kTraeLocal, kTraeProgram),
    app("workbuddy", "WorkBuddy", kWorkbuddyAliases, kNone, "AI办公", kWorkbuddyExe, kWorkbuddyLocal,
        kWorkbuddyProgram),
    app("codex_app", "Codex", kCodexAliases, kNone, "AI办公", kCodexExe, kCodexLocal, kCodexProgram),
    app("deepseek_harness", "DeepSeek Harness", kHarnessAliases, kNone, "AI办公", kHarnessExe, kHarnessLocal,
        kHarnessProgram),
    app("dumate", "百度搭子", kDumateAliases, kNone, "AI办公", kDumateExe, kDumateLocal, kDumateProgram),
    app("claude_app", "Claude", kClaudeAppAliases, kNone, "AI办公", kClaudeAppExe, kClaudeAppLocal,
        kClaudeAppProgram),
    app("qoder", "Qoder", kNone, kNone, "AI编程", kQoderExe, kQoderLocal, kQoderProgram),
    app("wechat", "微信", kWechatAliases, kNone, "其他", kWechatExe, kNone, kWechatProgram),
    app("wps", "WPS", kWpsAliases, kNone, "其他", kWpsExe, kNone, kWpsProgram),
    app("word", "Word", kWordAliases, kNone, "其他", kWordExe, kNone, kWordProgram),
    app("excel", "Excel", kExcelAliases, kNone, "其他", kExcelExe, kNone, kExcelProgram),
    app("powerpoint", "PPT", kPptAliases, kNone, "其他", kPptExe, kNone, kPptProgram),
    app("360zip", "360压缩", kNone, kNone, "其他", kZipExe, kNone, kZipProgram),
    app("baidu_drive", "百度网盘", kBaiduAliases, kNone, "其他", kBaiduExe, kBaiduLocal, kBaiduProgram),
    app("qq", "QQ", kNone, kNone, "其他", kQqExe, kNone, kQqProgram),
    app("mubu", "幕布", kMubuAliases, kMubuKeywords, "其他", kMubuExe, kMubuLocal, kMubuProgram),
};

// The makers' download pages; the three office programs share the suite's page. WeChat and QQ have pages
// of their own for their Linux builds, which are the ones this platform's rules find.
constexpr sv kOfficePage = "https://www.microsoft.com/microsoft-365/download-office";
#if defined(_WIN32)
// Only these two pages depend on the platform; the rest of the download table is the same
// everywhere.
constexpr sv kWechatPage = "https://pc.weixin.qq.com/";
constexpr sv kQqPage = "https://im.qq.com/pcqq/";
#else
constexpr sv kWechatPage = "https://linux.weixin.qq.com/";
constexpr sv kQqPage = "https://im.qq.com/linuxqq/index.shtml";
#endif
// One entry for each desktop row and none for web rows. The size has to follow the entries: if it
// were too large, the surplus pairs would be filled with empty text without a compile error.
constexpr std::array<std::pair<sv, sv>, 19> kDownloadPages{{
    {"cursor", "https://cursor.com/downloads"},
    {"vscode", "https://code.visualstudio.com/download"},
    {"windsurf", "https://windsurf.com/download"},
    {"trae", "https://www.trae.ai/download"},
    {"workbuddy", "https://www.codebuddy.cn/work/"},
    {"codex_app", "https://openai.com/codex/"},
    {"deepseek_harness", "https://www.deepseek.com/"},
    {"dumate", "https://dumate.baidu.com/"},
    {"claude_app", "https://claude.ai/download"},
    {"qoder", "https://qoder.com/download"},
    {"wechat", kWechatPage},
    {"wps", "https://www.wps.cn/"},
    {"word", kOfficePage},
    {"excel", kOfficePage},
    {"powerpoint", kOfficePage},
    {"360zip", "https://yasuo.360.cn/"},
    {"baidu_drive", "https://pan.baidu.com/download"},
    {"qq", kQqPage},
    {"mubu", "https://mubu.com/apps"},
}};

}  // namespace

// Looks at the kind actually stored in the row: "kimi" gives its address, "cursor" gives nullopt.
std::optional<std::string_view> BuiltinTool::web_url() const {
  if (const auto* tool = std::get_if<WebTool>(&kind)) return tool->url;
  return std::nullopt;
}

// The span views the static table, so it and pointers into it stay valid while the program runs.
std::span<const BuiltinTool> builtin_tools() {
  return kTools;
}

// Compares the id exactly, case included, so "Cursor" finds nothing although "cursor" does. A
// linear walk is enough for 27 rows. The pointer leads into the static table and must not be
// freed.
const BuiltinTool* builtin_tool_by_id(std::string_view id) {
  for (const auto& tool : kTools)
    if (tool.id == id) return &tool;
  return nullptr;
}

// Finds the tool first and the page second. "word" is a desktop row and yields the shared office
// page; "chatgpt" is a web row and yields nullopt, as does an unknown id.
std::optional<std::string_view> builtin_tool_download_page(std::string_view id) {
  const auto* tool = builtin_tool_by_id(id);
  // The null check has to come first, because is_web() is called through the pointer.
  if (tool == nullptr || tool->is_web()) return std::nullopt;
  for (const auto& [tool_id, page] : kDownloadPages)
    if (tool_id == id) return page;
  // Reached only by a desktop row without an entry in kDownloadPages, for instance one added to
  // kTools alone.
  return std::nullopt;
}

}  // namespace tavolet::desktop_programs
