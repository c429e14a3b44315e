/*
 * Interprets a line-based description and builds firmware volumes from it. Each line has its
 * variables expanded, is split into words, and is dispatched according to whether a volume or a
 * file block is open. Files collect in the current volume's spec, and the closing line builds that
 * volume at once and stores its bytes in the Description. Later lines can embed those bytes in
 * another file, so inner volumes and GUID names must come before their use. The first error stops
 * the run and is reported with its line number.
 */
#include "tools/fv/Description.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/fv/Depex.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"

namespace fv {
namespace {

// Words accepted for a file's type. FileLine also takes a number up to 0xFF for types without a
// word here.
struct FileType {
  const char* name;
  uint8_t type;
};
constexpr FileType kFileTypes[] = {
    {"raw", EFI_FV_FILETYPE_RAW},
    {"freeform", EFI_FV_FILETYPE_FREEFORM},
    {"sec", EFI_FV_FILETYPE_SECURITY_CORE},
    {"peicore", EFI_FV_FILETYPE_PEI_CORE},
    {"dxecore", EFI_FV_FILETYPE_DXE_CORE},
    {"peim", EFI_FV_FILETYPE_PEIM},
    {"driver", EFI_FV_FILETYPE_DRIVER},
    {"combined", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
    {"application", EFI_FV_FILETYPE_APPLICATION},
    {"fv", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
    {"pad", EFI_FV_FILETYPE_FFS_PAD},
};

// A line as words; "quoted text" is one word, and key="quoted" keeps the key.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string w;
  // inWord is kept apart from w so that "" still yields a word, though an empty one.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else w += c;
    } else if (c == '"') {
      // A quote continues the current word, so key="a b" becomes the single word key=a b. There is
      // no escape for a quote within quotes.
      quoted = inWord = true;
    } else if (c == '#') {
      break;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (inWord) words->push_back(w);
      w.clear();
      inWord = false;
    } else {
      w += c;
      inWord = true;
    }
  }
  if (quoted) return *error = "unterminated quote", false;
  if (inWord) words->push_back(w);
  return true;
}

bool ParseNumber(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a stale
  // value would look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Holds the state between lines: the open volume, the open file and the encapsulations open within
// it. The variables and the Description are kept by reference and must outlive the parser; the
// base directory is copied.
class Parser {
 public:
  Parser(const std::string& baseDir, const std::map<std::string, std::string>& vars, Description* d)
      : baseDir_(baseDir), vars_(vars), d_(*d) {}

  bool Run(const std::string& text, std::string* error) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      ++lineNo_;
      std::string expanded;
      // Expansion comes before splitting, so blanks, quotes or '#' in a variable's value act as if
      // typed in the line. Blank and comment lines leave w_ empty and are skipped. Whichever step
      // fails has put its reason in why_.
      if (!Expand(line, &expanded) || !SplitWords(expanded, &w_, &why_) || (!w_.empty() && !Line())) {
        *error = "line " + std::to_string(lineNo_) + ": " + why_;
        return false;
      }
    }
    // An open file block needs no test of its own: it can exist only inside a volume, and the
    // volume cannot end before the block closes.
    if (inFv_ || !stack_.empty()) {
      *error = "description ends inside a volume or file";
      return false;
    }
    return true;
  }

 private:
  // Returns false so that callers can record a reason and fail in one expression, as in
  // "ParseNumber(s, v) || Fail(...)".
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // Inserted text is not scanned again, so a value containing ${X} stays literal. A '$' without a
  // brace after it is copied as it is.
  bool Expand(const std::string& line, std::string* out) {
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '$' && i + 1 < line.size() && line[i + 1] == '{') {
        size_t end = line.find('}', i);
        if (end == std::string::npos) return Fail("unterminated ${");
        auto it = vars_.find(line.substr(i + 2, end - i - 2));
        if (it == vars_.end()) return Fail("undefined variable " + line.substr(i, end - i + 1));
        *out += it->second;
        i = end;
      } else {
        *out += line[i];
      }
    }
    return true;
  }

  // Relative paths are taken from the base directory; absolute ones, or any path when no base is
  // set, pass through unchanged.
  std::string Path(const std::string& p) const {
    return p.empty() || p[0] == '/' || baseDir_.empty() ? p : baseDir_ + "/" + p;
  }

  bool ReadFile(const std::string& p, std::vector<uint8_t>* out) {
    // A directory opens as a stream but throws on the first read.
    std::error_code ec;
    // The error_code form makes a missing path return false instead of throwing.
    if (!std::filesystem::is_regular_file(Path(p), ec)) return Fail("cannot read " + Path(p) + ": not a file");
    std::ifstream f(Path(p), std::ios::binary);
    if (!f) return Fail("cannot read " + Path(p));
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
  }

  bool Guid(const std::string& s, EFI_GUID* g) {
    return ResolveGuid(s, &d_.guids, g) || Fail("'" + s + "' is neither a GUID nor a defined name");
  }

  bool Number(const std::string& s, uint64_t* v) { return ParseNumber(s, v) || Fail("'" + s + "' is not a number"); }

  // key=value or a bare flag.
  static bool KeyValue(const std::string& w, std::string* key, std::string* value) {
    size_t eq = w.find('=');
    if (eq == std::string::npos) return false;
    *key = w.substr(0, eq);
    *value = w.substr(eq + 1);
    return true;
  }

  // "@name" means the contents of a file; anything else is taken as literal bytes, with no
  // terminator added.
  bool Data(const std::string& value, std::vector<uint8_t>* out) {
    if (!value.empty() && value[0] == '@') return ReadFile(value.substr(1), out);
    out->assign(value.begin(), value.end());
    return true;
  }

  // te picks the section kind as well as the conversion. The reason from PrepareImage is prefixed
  // with the path as written in the description.
  bool Image(const std::string& path, bool te, bool xip, SectionSpec* s) {
    std::vector<uint8_t> file;
    if (!ReadFile(path, &file)) return false;
    s->kind = te ? SectionKind::Te : SectionKind::Pe32;
    std::string why;
    if (!PrepareImage(file.data(), file.size(), te, xip, &s->image, &why)) return Fail(path + ": " + why);
    return true;
  }

  // Copies the bytes of a volume that has already ended; the one still open is not in the list. If
  // a name occurs twice, the first is used.
  bool NestedVolume(const std::string& name, SectionSpec* s) {
    for (const Description::Volume& v : d_.volumes)
      if (v.name == name) {
        s->kind = SectionKind::FvImage;
        s->data = v.bytes;
        return true;
      }
    return Fail("no volume named " + name + " defined before");
  }

  // Reads the type of the file being built, so file_.type must be set before any depex is
  // compiled. A combined file counts as PEI.
  DepexFlavor Flavor() const {
    uint8_t t = file_.type;
    return t == EFI_FV_FILETYPE_PEIM || t == EFI_FV_FILETYPE_PEI_CORE || t == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER
               ? DepexFlavor::Pei
               : DepexFlavor::Dxe;
  }

  bool Depex(const std::string& text, SectionSpec* s) {
    std::string why;
    if (!CompileDepex(text, Flavor(), &d_.guids, &s->data, &why)) return Fail("depex: " + why);
    // The flavor that checked the expression also picks the section kind, so the two cannot
    // disagree.
    s->kind = Flavor() == DepexFlavor::Pei ? SectionKind::PeiDepex : SectionKind::DxeDepex;
    return true;
  }

  // The list that receives the next section: the file's own, or the children of the innermost open
  // encapsulation.
  std::vector<SectionSpec>& Current() { return stack_.empty() ? file_.sections : stack_.back()->children; }

  // The order of the tests carries the rules: guid is accepted anywhere, even inside a file block,
  // an open block then takes every other line, and fv comes before the check for an open volume
  // because it opens one.
  bool Line() {
    const std::string& k = w_[0];
    if (k == "guid") {
      EFI_GUID g;
      if (w_.size() != 3 || !ParseGuid(w_[2], &g)) return Fail("guid NAME xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
      d_.guids[w_[1]] = g;
      return true;
    }
    if (inFile_) return FileBodyLine();
    if (k == "fv") return FvLine();
    if (!inFv_) return Fail("'" + k + "' outside a volume");
    if (k == "end") return EndFv();
    if (k == "file") return FileLine();
    // The file is added at this point among the volume's files, listing the GUIDs in the order
    // written. Names must already be defined.
    if (k == "apriori") {
      std::vector<EFI_GUID> order;
      for (size_t i = 1; i < w_.size(); ++i) {
        EFI_GUID g;
        if (!Guid(w_[i], &g)) return false;
        order.push_back(g);
      }
      fv_.files.push_back(AprioriFile(order));
      return true;
    }
    return Fail("unknown statement '" + k + "'");
  }

  bool FvLine() {
    if (inFv_) return Fail("volumes do not nest in the text; define the inner one first");
    if (w_.size() < 3 || (w_[2] != "ffs2" && w_[2] != "ffs3")) return Fail("fv NAME ffs2|ffs3 ...");
    // Clears what the previous volume left behind, including its files and output path.
    fv_ = VolumeSpec{};
    fvName_ = w_[1];
    fvOut_.clear();
    fv_.ffs3 = w_[2] == "ffs3";
    // Settings come as pairs of words, without '='; name and out are taken out first because their
    // values are not numbers.
    for (size_t i = 3; i < w_.size(); i += 2) {
      if (i + 1 >= w_.size()) return Fail("'" + w_[i] + "' needs a value");
      const std::string &key = w_[i], &value = w_[i + 1];
      uint64_t n = 0;
      if (key == "name") {
        if (!Guid(value, &fv_.name)) return false;
        fv_.hasName = true;
        continue;
      }
      if (key == "out") {
        fvOut_ = Path(value);
        continue;
      }
      if (!Number(value, &n)) return false;
      // The flag records that a base was given, which the number alone could not show for base 0.
      if (key == "base") fv_.base = n, fv_.hasBase = true;
      else if (key == "size") fv_.size = n;
      else if (key == "block") fv_.blockSize = uint32_t(n);
      else if (key == "erase") fv_.erasePolarity = n != 0;
      else if (key == "align") fv_.alignment = uint32_t(n);
      else if (key == "attr") fv_.attributes = uint32_t(n);
      else return Fail("unknown volume setting '" + key + "'");
    }
    // Set only once all settings are accepted, so the volume counts as open only with a complete
    // header.
    inFv_ = true;
    return true;
  }

  bool EndFv() {
    Description::Volume v;
    v.name = fvName_;
    v.out = fvOut_;
    std::string why;
    // The volume is built into a local and stored only on success, so the list never holds a
    // half-built one.
    if (!BuildVolume(fv_, &v.bytes, &v.placed, &why)) return Fail("volume " + fvName_ + ": " + why);
    d_.volumes.push_back(std::move(v));
    inFv_ = false;
    return true;
  }

  // Reads the whole one-line form of a file: type, name, options, then the sections they call for.
  // With a trailing "{" the file stays open and FileBodyLine adds more.
  bool FileLine() {
    if (w_.size() < 3) return Fail("file TYPE GUID [UI-NAME] [options]");
    file_ = FileSpec{};
    const FileType* type = nullptr;
    for (const FileType& t : kFileTypes)
      if (w_[1] == t.name) type = &t;
    uint64_t n = 0;
    if (type) file_.type = type->type;
    else if (Number(w_[1], &n) && n <= 0xFF) file_.type = uint8_t(n);
    else return Fail("unknown file type '" + w_[1] + "'");
    if (!Guid(w_[2], &file_.name)) return false;

    bool block = w_.back() == "{";
    // Leaves the "{" out of the options loop.
    size_t end = block ? w_.size() - 1 : w_.size();
    std::string path, depex, ui, version, data, nested;
    bool te = false, xip = false;
    // 2 stands for no compression, since 0 and 1 are both real compression types.
    uint64_t compress = 2, build = 0;
    std::string guided;
    uint16_t guidedAttributes = EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
    for (size_t i = 3; i < end; ++i) {
      std::string key, value;
      // A word without '=' is a flag, a depex taking the next word, or, directly after the GUID,
      // the UI name. Flags are tested first, so a file to be named "te" needs ui=te.
      if (!KeyValue(w_[i], &key, &value)) {
        const std::string& f = w_[i];
        if (f == "te") te = true;
        else if (f == "xip") xip = true;
        else if (f == "fixed") file_.fixed = true;
        else if (f == "nochecksum") file_.checksum = false;
        else if (f == "large") file_.large = true;
        else if (f == "depex" && i + 1 < end) depex = w_[++i];
        else if (i == 3) ui = f;
        else return Fail("unknown file option '" + f + "'");
        continue;
      }
      if (key == "path") path = value;
      else if (key == "depex") depex = value;
      else if (key == "ui") ui = value;
      else if (key == "version") version = value;
      else if (key == "data") data = value;
      else if (key == "fv") nested = value;
      else if (key == "guided") guided = value;
      else if (key == "compress" || key == "build" || key == "align" || key == "size" || key == "guidedattr") {
        // One conversion serves the five numeric keys; n is overwritten for each.
        if (!Number(value, &n)) return false;
        if (key == "compress") compress = n;
        else if (key == "build") build = n;
        else if (key == "align") file_.alignment = uint32_t(n);
        else if (key == "size") {
          // Checked before it is allocated: below 16 MB without FFS3's large files, and within
          // the 32-bit flash window.
          if (n >= (fv_.ffs3 ? (1ull << 32) : uint64_t(FFS_MAX_SMALL_FILE_SIZE)))
            return Fail("size " + value + " is too large for an " + (fv_.ffs3 ? "FFS3" : "FFS2") + " volume");
          // Gives a zero-filled body of that length. For raw and pad files a non-empty data=
          // replaces it after the loop, wherever it stands in the line.
          file_.raw.assign(n, 0);
        }
        else guidedAttributes = uint16_t(n);
      } else {
        return Fail("unknown file option '" + key + "'");
      }
    }

    bool rawBody = file_.type == EFI_FV_FILETYPE_RAW || file_.type == EFI_FV_FILETYPE_FFS_PAD;
    if (rawBody) {
      if (!data.empty() && !Data(data, &file_.raw)) return false;
      if (block || !path.empty() || !depex.empty() || !nested.empty()) return Fail("raw and pad files hold bytes, not sections");
    } else {
      // Sections are gathered in a fixed order, image, UI, version, data, nested volume, no matter
      // how the options were ordered. They stay in a local list so they can be wrapped as a group.
      std::vector<SectionSpec> body;
      if (!path.empty()) {
        SectionSpec s;
        if (!Image(path, te, xip, &s)) return false;
        body.push_back(std::move(s));
      } else if (te || xip) {
        return Fail("te and xip need path=");
      }
      if (!ui.empty()) body.push_back({.kind = SectionKind::Ui, .text = ui});
      if (!version.empty()) body.push_back({.kind = SectionKind::Version, .text = version, .build = uint16_t(build)});
      if (!data.empty()) {
        SectionSpec s;
        if (!Data(data, &s.data)) return false;
        body.push_back(std::move(s));
      }
      if (!nested.empty()) {
        SectionSpec s;
        if (!NestedVolume(nested, &s)) return false;
        body.push_back(std::move(s));
      }
      // Moves everything gathered so far into one guided section. Compression is applied next, so
      // with both options the nesting is compression around guided around the plain sections.
      if (!guided.empty()) {
        SectionSpec g{.kind = SectionKind::Guided, .guidedAttributes = guidedAttributes};
        if (guided == "crc32") g.guid = EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
        else if (!Guid(guided, &g.guid)) return false;
        g.children = std::move(body);
        body = {std::move(g)};
      }
      if (compress <= 1) {
        SectionSpec c{.kind = SectionKind::Compression, .compression = uint8_t(compress)};
        c.children = std::move(body);
        body = {std::move(c)};
      } else if (compress != 2) {
        return Fail("compress=0 or compress=1");
      }
      // The dependency expression stays outside any encapsulation, found without decoding.
      if (!depex.empty()) {
        // Added before the body, so it is the file's first section.
        SectionSpec s;
        if (!Depex(depex, &s)) return false;
        file_.sections.push_back(std::move(s));
      }
      for (SectionSpec& s : body) file_.sections.push_back(std::move(s));
    }
    if (block) {
      if (rawBody) return Fail("raw and pad files hold bytes, not sections");
      // From here FileBodyLine receives the lines, and its sections follow those made from the
      // options.
      inFile_ = true;
    } else {
      fv_.files.push_back(std::move(file_));
    }
    return true;
  }

  // Lines inside "file ... {": sections and encapsulations, closed by "}".
  bool FileBodyLine() {
    const std::string& k = w_[0];
    if (k == "}") {
      if (w_.size() != 1) return Fail("'}' stands alone");
      // A "}" closes the innermost encapsulation; only when none is open does it end the file and
      // hand it to the volume.
      if (!stack_.empty()) {
        stack_.pop_back();
        return true;
      }
      fv_.files.push_back(std::move(file_));
      inFile_ = false;
      return true;
    }
    if (k == "compress" || k == "guided") {
      if (w_.back() != "{") return Fail(k + " opens a block: '" + k + " ... {'");
      SectionSpec s;
      if (k == "compress") {
        // "compress {" without a number means type 1.
        uint64_t n = 1;
        if (w_.size() == 3 && !Number(w_[1], &n)) return false;
        if (n > 1) return Fail("compression type 0 or 1");
        s.kind = SectionKind::Compression;
        s.compression = uint8_t(n);
      } else {
        if (w_.size() < 3) return Fail("guided crc32|GUID [attr=N] {");
        s.kind = SectionKind::Guided;
        if (w_[1] == "crc32") s.guid = EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
        else if (!Guid(w_[1], &s.guid)) return false;
        std::string key, value;
        uint64_t n = 0;
        // Without attr= the section keeps the default attributes of SectionSpec. A fourth word
        // that is not a valid attr=N falls through to the usage message.
        if (w_.size() == 4 && KeyValue(w_[2], &key, &value) && key == "attr" && Number(value, &n))
          s.guidedAttributes = uint16_t(n);
        else if (w_.size() != 3) return Fail("guided crc32|GUID [attr=N] {");
      }
      // The section goes into its parent's list first, and the address is taken there, not from
      // the local s. Once that pointer is on the stack, Current() means the new section's
      // children.
      Current().push_back(std::move(s));
      stack_.push_back(&Current().back());
      return true;
    }
    if (k != "section" || w_.size() < 2) return Fail("expected 'section KIND ...', an encapsulation or '}'");
    const std::string& kind = w_[1];
    SectionSpec s;
    // Empty when the word is missing; kinds that need key=value then refuse it, because KeyValue
    // finds no '='.
    std::string arg = w_.size() > 2 ? w_[2] : "";
    std::string key, value;
    if (kind == "raw") {
      if (!KeyValue(arg, &key, &value) || key != "data" || !Data(value, &s.data)) return Fail("section raw data=@FILE|TEXT");
    } else if (kind == "pe32" || kind == "te") {
      if (!KeyValue(arg, &key, &value) || key != "path") return Fail("section " + kind + " path=FILE [xip]");
      // Only the word directly after path= is looked at.
      bool xip = w_.size() > 3 && w_[3] == "xip";
      if (!Image(value, kind == "te", xip, &s)) return false;
    } else if (kind == "depex") {
      // The expression is a single word here, so one with blanks has to be quoted.
      if (!Depex(arg, &s)) return false;
    } else if (kind == "ui") {
      s = {.kind = SectionKind::Ui, .text = arg};
    } else if (kind == "version") {
      uint64_t build = 0;
      // The build number is optional, but a fourth word that is anything else is refused.
      if (w_.size() > 3 && (!KeyValue(w_[3], &key, &value) || key != "build" || !Number(value, &build)))
        return Fail("section version TEXT [build=N]");
      s = {.kind = SectionKind::Version, .text = arg, .build = uint16_t(build)};
    } else if (kind == "subtype") {
      s.kind = SectionKind::FreeformGuid;
      if (!Guid(arg, &s.guid)) return false;
      if (w_.size() > 3 && (!KeyValue(w_[3], &key, &value) || key != "data" || !Data(value, &s.data)))
        return Fail("section subtype GUID [data=@FILE]");
    } else if (kind == "fv") {
      // Takes the same route as the fv= option, so the volume must already have ended.
      if (!NestedVolume(arg, &s)) return false;
    } else {
      return Fail("unknown section kind '" + kind + "'");
    }
    // Pointers into the encapsulation stack stay valid: only the innermost list grows.
    Current().push_back(std::move(s));
    return true;
  }

  std::string baseDir_;
  // References: BuildDescription's arguments stay alive for the whole run.
  const std::map<std::string, std::string>& vars_;
  Description& d_;
  int lineNo_ = 0;
  // Words of the current line, replaced with each new one.
  std::vector<std::string> w_;
  // Reason for the latest failure; Run adds the line number.
  std::string why_;
  bool inFv_ = false, inFile_ = false;
  VolumeSpec fv_;
  std::string fvName_, fvOut_;
  // The file being assembled. It is moved into fv_ when complete and reset by the next file line.
  FileSpec file_;
  // Open encapsulations, innermost last, pointing into the section tree of file_. The file is
  // moved away only when this is empty, so no pointer outlives its tree.
  std::vector<SectionSpec*> stack_;
};

}  // namespace

// The Description is cleared first and filled as volumes end, so after a failure it still holds
// the names and volumes finished before the bad line. Use it only when true is returned.
bool BuildDescription(const std::string& text, const std::string& baseDir,
                      const std::map<std::string, std::string>& variables, Description* out, std::string* error) {
  *out = Description{};
  return Parser(baseDir, variables, out).Run(text, error);
}

}  // namespace fv
