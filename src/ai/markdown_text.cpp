/*
 * Flattens Markdown by letting md4c parse it and call back for each block, span and run of text in
 * document order. The callbacks share one output string, passed through userdata, and add markers,
 * line breaks and text to its end, so nothing already written is changed. Entities and raw HTML
 * take a detour through gumbo, which decodes them and leaves their text. The finished string is
 * trimmed once at the end.
 */
#include "ai/markdown_text.h"

#include <gumbo.h>
#include <md4c.h>

#include "core/text.h"

namespace tavolet::ai {

namespace {

// Walks the tree depth first, so text comes out in reading order; "<b>a</b><!--x-->c" gives "ac".
void append_text_nodes(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out.append(node->v.text.text);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
    case GUMBO_NODE_DOCUMENT: {
      // The node's data is a union: a document keeps its children in another member than elements
      // and templates do, so the type must be checked first.
      const GumboVector& children =
          node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i)
        append_text_nodes(static_cast<const GumboNode*>(children.data[i]), out);
      return;
    }
    default:  // comments
      return;
  }
}

// The text content of an HTML piece parsed as a fragment of a body element, character references decoded.
std::string html_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  if (output) {
    // The text is copied out before the tree that owns it is destroyed.
    append_text_nodes(output->root, out);
    gumbo_destroy_output(&options, output);
  }
  return out;
}

// An attribute's text with its entity pieces decoded.
std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string out;
  // md4c closes the offsets with one equal to size, which ends the loop and makes i + 1 valid. For
  // "a&amp;b" the offsets are 0, 1, 6, 7 and the result is "a&b".
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    const auto begin = attribute.substr_offsets[i];
    const auto end = attribute.substr_offsets[i + 1];
    std::string_view piece(attribute.text + begin, end - begin);
    if (attribute.substr_types[i] == MD_TEXT_ENTITY)
      out += html_text(piece);
    else if (attribute.substr_types[i] == MD_TEXT_NULLCHAR)
      out += "\xEF\xBF\xBD";
    else
      out += piece;
  }
  return out;
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
  auto& out = *static_cast<std::string*>(userdata);
  if (type == MD_BLOCK_LI) {
    out += "- ";
    const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
    // A done task may be marked with x or X; both come out as "[x] ".
    if (li->is_task) out += li->task_mark == ' ' ? "[ ] " : "[x] ";
  } else if (type == MD_BLOCK_HR) {
    out += "\n";
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* userdata) {
  auto& out = *static_cast<std::string*>(userdata);
  switch (type) {
    case MD_BLOCK_P:
    case MD_BLOCK_H:
    case MD_BLOCK_CODE:
    case MD_BLOCK_LI:
    // Cells end in a tab and the row in a newline, so a row of a and b gives "a\tb\t\n".
    case MD_BLOCK_TR:
      out += "\n";
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      out += "\t";
      break;
    default:
      break;
  }
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
  auto& out = *static_cast<std::string*>(userdata);
  // The destination is written on entry, before the link's text arrives: "[docs](/a)" becomes
  // "(/a) docs".
  if (type == MD_SPAN_A) {
    const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "(" + std::string.
    out += '(';
    out += attribute_text(a->href);
    out += ") ";
  }
  return 0;
}

int leave_span(MD_SPANTYPE, void*, void*) {
  return 0;
}

// The data is not null-terminated, so size must bound it. An inline tag arrives as a piece of its
// own and adds nothing, while the words between two tags come as normal text.
int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
  auto& out = *static_cast<std::string*>(userdata);
  std::string_view piece(data, size);
  switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
      out += "\n";
      break;
    case MD_TEXT_NULLCHAR:
      out += "\xEF\xBF\xBD";
      break;
    case MD_TEXT_ENTITY:
    case MD_TEXT_HTML:
      out += html_text(piece);
      break;
    default:  // normal text, code, math (off)
      out += piece;
      break;
  }
  return 0;
}

}  // namespace

std::string markdown_to_plain_text(std::string_view markdown) {
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = text;
  std::string out;
  (void)md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &out);
  // The parser's status is dropped, so a parse that stops early still yields the text gathered
  // until then.
  return std::string(core::trim_white_space(out));
}

}  // namespace tavolet::ai
