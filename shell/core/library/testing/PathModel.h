// A plain model of shell path folding for tests and the fuzz target: the text is cut into
// items, the items are folded on a stack, and the result is put together again. It shares
// no code with the library, so the two can be held against each other.
#pragma once

#include <string>
#include <vector>

namespace pathmodel {

struct Parsed {
  std::u16string map;  // "fs0:" or empty
  bool rooted = false;
  std::vector<std::u16string> items;
  bool directory = false;  // ends in a separator, "." or a folded ".."
};

inline Parsed Parse(std::u16string text) {
  for (char16_t& c : text)
    if (c == u'/') c = u'\\';
  Parsed p;
  size_t colon = text.find(u':');
  if (colon != std::u16string::npos) {
    p.map = text.substr(0, colon + 1);
    text = text.substr(colon + 1);
  }
  p.rooted = !text.empty() && text[0] == u'\\';
  p.directory = !text.empty() && text.back() == u'\\';
  std::u16string item;
  for (char16_t c : text + u'\\') {
    if (c != u'\\') {
      item += c;
    } else if (!item.empty()) {
      p.items.push_back(item);
      item.clear();
    }
  }
  return p;
}

// Folds "." and ".." and renders the result the way the library is meant to.
inline std::u16string Fold(const Parsed& in) {
  std::vector<std::u16string> stack;
  size_t names = 0;
  bool directory = in.directory;
  for (size_t i = 0; i < in.items.size(); ++i) {
    const std::u16string& item = in.items[i];
    bool last = i + 1 == in.items.size();
    bool folded = item == u".";
    if (item == u"..") {
      if (names > 0) {
        stack.pop_back();
        --names;
        folded = true;
      } else if (in.rooted) {
        folded = true;  // above the root stays at the root
      } else {
        stack.push_back(item);  // above the directory a relative text is joined to
      }
    } else if (!folded) {
      stack.push_back(item);
      ++names;
    }
    if (last && folded) directory = true;
  }
  std::u16string out = in.map;
  if (in.rooted) out += u'\\';
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += u'\\';
    out += stack[i];
  }
  if (!stack.empty() && directory) out += u'\\';
  if (out.empty() && !in.items.empty()) out = u".";
  return out;
}

inline std::u16string Normalize(const std::u16string& text) { return Fold(Parse(text)); }

// The whole path: a text without a mapping name continues the current directory, a leading
// backslash starts at the current directory's mapping root.
inline std::u16string Join(const std::u16string& cwd, const std::u16string& text) {
  if (text.find(u':') != std::u16string::npos) return Normalize(text);
  if (!text.empty() && (text[0] == u'\\' || text[0] == u'/')) {
    size_t colon = cwd.find(u':');
    return Normalize(cwd.substr(0, colon == std::u16string::npos ? cwd.size() : colon + 1) + text);
  }
  return Normalize(cwd + u"\\" + text);
}

}  // namespace pathmodel
