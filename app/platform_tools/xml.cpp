/*
 * Turns manifest text into a tree of XmlElement in one forward pass. A single Reader holds the
 * text, a cursor and a running element count; document() skips what surrounds the root, and
 * element() calls itself for each child. The helpers share the cursor: each one that consumes
 * input leaves it just past what it took, so the next step starts there without rewinding. An
 * error ends the parse at once and is passed up through TRY, so callers get a whole tree or a
 * message. The XmlElement lookups at the end work on the finished tree.
 */
#include "app/platform_tools/xml.h"

#include <cstdint>

#include "core/base/try.h"
#include "core/base/utf8.h"

namespace orvane::platform_tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as name characters, so multi-byte UTF-8 names pass through whole
// without being decoded. The cast matters because plain char may be signed.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Cuts at the last colon: "sdk:url" gives "url", and a name without a colon is kept whole.
std::string local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Holds only a view, so the text must outlive the Reader; names and values are copied into the
// tree as strings.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<XmlElement> document() {
    // A UTF-8 byte order mark takes three bytes and would otherwise fail the test for '<' below.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    TRY(skip_misc());
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("the manifest is not XML");
    XmlElement root;
    TRY(element(root, 0));
    TRY(skip_misc());
    // Only space, comments and processing instructions may follow the root, so "<a/><b/>" is
    // refused here.
    if (pos_ != s_.size()) return fail("the manifest has content after its root element");
    return root;
  }

 private:
  Status skip_misc() {
    // Comments must be tested before the bare "<!", which they also begin with. With declarations
    // refused, a document cannot define entities of its own, which is why decode() needs only a
    // fixed set.
    for (;;) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (s_.substr(pos_).starts_with("<?")) {
        TRY(skip_past("?>"));
      } else if (s_.substr(pos_).starts_with("<!--")) {
        TRY(skip_past("-->"));
      } else if (s_.substr(pos_).starts_with("<!")) {
        return fail("the manifest has a document type declaration, which is not accepted");
      } else {
        return {};
      }
    }
  }

  Status skip_past(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return fail("the manifest ends in the middle of markup");
    pos_ = at + end.size();
    return {};
  }

  // Returns a view into the text, empty when the cursor is not on a name character; element()
  // turns an empty name into an error.
  std::string_view name() {
    const auto start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Text with its entities resolved, up to (not including) `stop`.
  Status decode(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semi = raw.find(';', i);
      // The longest reference needed, "&#x10FFFF;", has its semicolon 9 places after the
      // ampersand, so 12 leaves room for a few leading zeros.
      if (semi == std::string_view::npos || semi - i > 12) return fail("the manifest has a broken entity");
      const std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "lt") out += '<';
      else if (entity == "gt") out += '>';
      else if (entity == "amp") out += '&';
      else if (entity == "quot") out += '"';
      else if (entity == "apos") out += '\'';
      else if (entity.starts_with('#') && entity.size() > 1) {
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        if (digits.empty()) return fail("the manifest has a broken character reference");
        uint32_t cp = 0;
        // For "&#x41;" the digits are "41": 4, then 4 * 16 + 1 = 65, which is 'A'.
        for (char c : digits) {
          int v = -1;
          if (c >= '0' && c <= '9') v = c - '0';
          else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
          else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
          if (v < 0) return fail("the manifest has a broken character reference");
          cp = cp * (hex ? 16u : 10u) + static_cast<uint32_t>(v);
          // Checked after every digit, so the next multiplication starts from at most 0x10FFFF and
          // cannot overflow 32 bits.
          if (cp > 0x10FFFF) return fail("the manifest has a broken character reference");
        }
        // Zero and the surrogate range are not characters that may be written as UTF-8 text here.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("the manifest has a broken character reference");
        utf8::append(out, cp);
      } else {
        return fail("the manifest uses an unknown entity &" + std::string(entity) + ";");
      }
      // The loop's own increment then steps past the semicolon. Output is not scanned again, so
      // "&amp;lt;" becomes the text "&lt;".
      i = semi;
    }
    return {};
  }

  // Expects the cursor on the '<' of a start tag and leaves it after the matching end tag or "/>".
  // The depth limit bounds the recursion and so the stack: the root is at 0 and the deepest
  // element allowed at 63. The element count is shared by the whole document.
  Status element(XmlElement& e, std::size_t depth) {
    if (depth >= kMaxXmlDepth) return fail("the manifest nests too deeply");
    if (++elements_ > kMaxXmlElements) return fail("the manifest has too many elements");
    ++pos_;  // '<'
    const std::string_view qname = name();
    if (qname.empty()) return fail("the manifest has an element without a name");
    e.name = local_name(qname);
    for (;;) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) return fail("the manifest ends inside a tag");
      if (s_[pos_] == '/') {
        if (!s_.substr(pos_).starts_with("/>")) return fail("the manifest has a broken tag");
        pos_ += 2;
        return {};
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      const std::string_view attribute = name();
      if (attribute.empty()) return fail("the manifest has a broken attribute");
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("the manifest has an attribute without a value");
      ++pos_;
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("the manifest has an unquoted attribute");
      const char quote = s_[pos_++];
      // Searches for the same quote that opened the value, so the other kind may appear inside it.
      const auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("the manifest ends inside an attribute");
      std::string value;
      TRY(decode(s_.substr(pos_, end - pos_), value));
      // Keys lose their prefix, so "xmlns:sdk" is stored as "sdk", and a later attribute with the
      // same local name replaces the earlier one.
      e.attributes[local_name(attribute)] = std::move(value);
      pos_ = end + 1;
    }
    // Content until the matching end tag.
    for (;;) {
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return fail("the manifest ends before </" + std::string(qname) + ">");
      // Text on both sides of a child is joined: "a<b/>c" gives "ac".
      TRY(decode(s_.substr(pos_, lt - pos_), e.text));
      pos_ = lt;
      const std::string_view rest = s_.substr(pos_);
      if (rest.starts_with("</")) {
        pos_ += 2;
        // Compares the full name with its prefix, since e.name has already lost it.
        if (name() != qname) return fail("the manifest's end tags do not match");
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail("the manifest has a broken end tag");
        ++pos_;
        return {};
      }
      if (rest.starts_with("<!--")) {
        TRY(skip_past("-->"));
      } else if (rest.starts_with("<![CDATA[")) {
        // 9 is the length of "<![CDATA[" and 3 that of "]]>". The content is appended without
        // decode(), so an ampersand in it stays as written.
        const auto end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail("the manifest ends inside CDATA");
        e.text.append(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (rest.starts_with("<?")) {
        TRY(skip_past("?>"));
      } else if (rest.starts_with("<!")) {
        return fail("the manifest has a declaration inside an element");
      } else {
        // The child is filled in place. The reference stays valid because the nested call adds
        // only to the child's own list, never to this one.
        e.children.emplace_back();
        TRY(element(e.children.back(), depth + 1));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Looks at direct children only. The pointer leads into this element's own list, so it must not be
// used after the tree is changed or destroyed.
const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::string XmlElement::child_text(std::string_view child_name) const {
  const XmlElement* c = child(child_name);
  return c ? trimmed(c->text) : std::string();
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart.
std::string XmlElement::attribute(std::string_view attribute_name) const {
  const auto it = attributes.find(std::string(attribute_name));
  return it == attributes.end() ? std::string() : it->second;
}

Result<XmlElement> parse_xml(std::string_view text) { return Reader(text).document(); }

}  // namespace orvane::platform_tools
