// A small, bounded reader for the XML of Android's SDK repository manifest:
// elements, attributes, text, CDATA, comments and the five named entities plus
// numeric ones. Namespace prefixes are dropped from element and attribute
// names. No DTDs (refused), no external anything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace orvane::platform_tools {

struct XmlElement {
  std::string name;                           // local name, prefix dropped
  std::map<std::string, std::string> attributes;  // local names
  std::string text;                           // the element's own text, joined
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* child(std::string_view child_name) const;
  // The trimmed text of the first child of that name, or "".
  std::string child_text(std::string_view child_name) const;
  std::string attribute(std::string_view attribute_name) const;
};

inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlElements = 200000;

// The document's root element; an error text naming what is wrong.
Result<XmlElement> parse_xml(std::string_view text);

}  // namespace orvane::platform_tools
