// A dark-theme chat screenshot with known text, drawn by ImageMagick: coloured avatars, names in colour,
// light text on dark and on blue bubbles, small grey times and a grey input line. The system OCR's tests and
// the capture text benchmark read it beside Tesseract's own command line.
#pragma once

#include <filesystem>
#include <string>

namespace tavolet::test_support {

// The text of the picture, one line each, in reading order.
inline std::string dark_chat_text() {
  return "王小明\n今天下午三点开会，记得带上周报和演示文稿\n14:02\nAlice Chen\n"
         "Please review the pull request before Friday.\n14:05\n好的，我晚上把截图发给你，顺便看一下日志\n"
         "14:07\n王小明\n服务器的内存占用已经降到 512 MB 了，谢谢\n14:10\n输入消息…\n";
}

// The command that writes the 1000 x 640 picture as an RGB PNG to `out`.
inline std::string dark_chat_command(const std::string& convert, const std::string& cjk_font,
                                     const std::filesystem::path& out) {
  return "'" + convert + "' -size 1000x640 xc:'#17212b' -font '" + cjk_font +
         "' -fill '#e17076' -draw 'circle 40,60 40,40' -fill '#7bc862' -draw 'circle 40,200 40,180'"
         " -fill '#65aadd' -draw 'circle 960,340 960,320' -fill '#e17076' -draw 'circle 40,480 40,460'"
         " -fill '#182533' -draw 'roundrectangle 75,40 560,110 12,12' -draw 'roundrectangle 75,180 640,250 "
         "12,12'"
         " -fill '#2b5278' -draw 'roundrectangle 420,320 925,390 12,12'"
         " -fill '#182533' -draw 'roundrectangle 75,460 700,530 12,12'"
         " -fill '#e17076' -pointsize 14 -annotate +90+60 '王小明' -fill '#7bc862' -annotate +90+200 'Alice "
         "Chen'"
         " -fill '#e17076' -annotate +90+480 '王小明'"
         " -fill '#f5f5f5' -pointsize 15 -annotate +90+90 '今天下午三点开会，记得带上周报和演示文稿'"
         " -annotate +90+230 'Please review the pull request before Friday.'"
         " -annotate +435+360 '好的，我晚上把截图发给你，顺便看一下日志'"
         " -annotate +90+510 '服务器的内存占用已经降到 512 MB 了，谢谢'"
         " -fill '#6d7f8f' -pointsize 12 -annotate +520+102 '14:02' -annotate +600+242 '14:05'"
         " -annotate +885+382 '14:07' -annotate +660+522 '14:10'"
         " -fill '#0e1621' -draw 'rectangle 0,580 1000,640' -fill '#6d7f8f' -pointsize 15"
         " -annotate +80+616 '输入消息…' -type TrueColor 'PNG24:" +
         out.string() + "'";
}

}  // namespace tavolet::test_support
