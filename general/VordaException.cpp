/*
 * Builds the text of an exception from a message template, named arguments, a system error number
 * and a chain of inner exceptions. ArgsDef gathers the arguments; the raising constructor copies
 * them, duplicates the template and clones the inner exception, so only the message id still
 * points into the definition's data. The first what(bool) for a form composes its text through the
 * virtual appendFormattedMessage and appendSuffixInfo, appends the inner exception's text and
 * caches the result. Copies share the inner exception but compose their own texts.
 */
#include "general/VordaException.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <typeinfo>

#include "general/runtime_info.h"

namespace {

// Plain ranges instead of isalpha keep template parsing independent of the locale and accept
// negative char values.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits and '_' may continue a name but not start one, so "%1" in a template stays literal text.
bool isNameChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Strips one level of "prefix<...>" from a demangled name.
bool unwrap(std::string& name, const char* prefix) {
  size_t n = strlen(prefix);
  if (name.compare(0, n, prefix) != 0 || name.empty() || name.back() != '>') return false;
  // Older demangled forms write nested templates as "clone_impl<error_info_injector<X> >".
  // Dropping the space left before the last '>' lets the next call find '>' at the end again.
  name = name.substr(n, name.size() - n - 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return true;
}

}  // namespace

// ---- ArgVal ----

VordaException::ArgVal::ArgVal(const char* value) : std::string(value ? value : "") {}
VordaException::ArgVal::ArgVal(const std::string& value) : std::string(value) {}
VordaException::ArgVal::ArgVal(int value) {
  // The longest int text, "-2147483648", takes 12 bytes with its zero.
  char text[16];
  snprintf(text, sizeof text, "%i", value);
  assign(text);
}
VordaException::ArgVal::~ArgVal() {}

// ---- ArgsDef ----

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate)
    : id(id), messageTemplate(messageTemplate) {}

// Each form adds its last pair to the form with one pair fewer.
VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1)
    : ArgsDef(id, messageTemplate) {
  set(n1, v1);
}

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1, const char* n2, const ArgVal& v2)
    : ArgsDef(id, messageTemplate, n1, v1) {
  set(n2, v2);
}

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1, const char* n2, const ArgVal& v2,
                                 const char* n3, const ArgVal& v3)
    : ArgsDef(id, messageTemplate, n1, v1, n2, v2) {
  set(n3, v3);
}

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1, const char* n2, const ArgVal& v2,
                                 const char* n3, const ArgVal& v3, const char* n4,
                                 const ArgVal& v4)
    : ArgsDef(id, messageTemplate, n1, v1, n2, v2, n3, v3) {
  set(n4, v4);
}

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1, const char* n2, const ArgVal& v2,
                                 const char* n3, const ArgVal& v3, const char* n4,
                                 const ArgVal& v4, const char* n5, const ArgVal& v5)
    : ArgsDef(id, messageTemplate, n1, v1, n2, v2, n3, v3, n4, v4) {
  set(n5, v5);
}

VordaException::ArgsDef::ArgsDef(const char* id, const char* messageTemplate, const char* n1,
                                 const ArgVal& v1, const char* n2, const ArgVal& v2,
                                 const char* n3, const ArgVal& v3, const char* n4,
                                 const ArgVal& v4, const char* n5, const ArgVal& v5,
                                 const char* n6, const char* v6, ...)
    : ArgsDef(id, messageTemplate, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5) {
  // A NULL n6 ends the list at once; the variable arguments are then not read.
  if (n6 == nullptr) return;
  set(n6, v6 ? v6 : "");
  va_list ap;
  va_start(ap, v6);
  for (;;) {
    // The name is tested before its value is fetched, so the list ends with a single null pointer
    // and no value after it. Values here must be const char*: the conversion to ArgVal that lets
    // the first five pairs take an int or a std::string does not happen for variable arguments.
    const char* name = va_arg(ap, const char*);
    if (name == nullptr) break;
    const char* value = va_arg(ap, const char*);
    set(name, value ? value : "");
  }
  va_end(ap);
}

VordaException::ArgsDef::~ArgsDef() {}

void VordaException::ArgsDef::set(const char* name, const std::string& value) {
  // A pair with a NULL name is dropped, since a std::string key cannot be built from a null
  // pointer.
  if (name == nullptr) return;
  args[name] = value;
}

// ---- VordaException ----

VordaException::VordaException()
    : messageId_(nullptr),
      errorNumber_(0),
      sourceLine_(0),
      template_(nullptr),
      fullText_(nullptr),
      briefText_(nullptr) {}

// The message is used as a template without arguments: "100%done" renders as "100?", so a percent
// sign before a letter has to be written "%%".
VordaException::VordaException(const char* message)
    : messageId_(nullptr),
      errorNumber_(0),
      sourceLine_(0),
      template_(SafeStrdup(message)),
      fullText_(nullptr),
      briefText_(nullptr) {}

VordaException::VordaException(const char* file, int line, const ArgsDef& definition,
                               const VordaException* inner)
    : VordaException(file, line, definition, inner, 0) {}

// The id is kept as a pointer and must outlive the exception and its copies. Error number 0 means
// that there is none.
VordaException::VordaException(const char* file, int line, const ArgsDef& definition,
                               const VordaException* inner, int errorNumber)
    : args_(definition.args),
      messageId_(definition.id),
      errorNumber_(errorNumber),
      sourceFile_(file ? file : ""),
      sourceLine_(line),
      template_(SafeStrdup(definition.messageTemplate)),
      fullText_(nullptr),
      briefText_(nullptr) {
  // The virtual clone keeps the inner exception's own class if that class overrides cloneSelf, and
  // lets the caller's object go away afterwards.
  if (inner != nullptr) inner_.reset(inner->cloneSelf());
}

// The template is duplicated because each destructor frees its own. The caches start empty for the
// same reason; the inner exception is shared by reference count, not cloned.
VordaException::VordaException(const VordaException& other)
    : std::exception(other),
      inner_(other.inner_),
      args_(other.args_),
      messageId_(other.messageId_),
      errorNumber_(other.errorNumber_),
      sourceFile_(other.sourceFile_),
      sourceLine_(other.sourceLine_),
      template_(SafeStrdup(other.template_)),
      fullText_(nullptr),
      briefText_(nullptr) {}

VordaException::~VordaException() {
  free(template_);
  free(fullText_);
  free(briefText_);
}

// Composing allocates and may throw, which would terminate the program if it left a noexcept
// function.
const char* VordaException::what() const noexcept {
  try {
    return what(true);
  } catch (...) {
    return "";
  }
}

// The caller owns the result. A subclass that does not override this is cut down to a plain
// VordaException, and whatAmI then reports that name.
VordaException* VordaException::cloneSelf() const { return new VordaException(*this); }

// Full form: "Class: message; system text; file(line); vVERSION(build)". Brief form: the message
// and system text only. In both, the inner exception follows on a new line in the same form, and
// so on down the chain.
void VordaException::what(std::string& text, bool brief) const {
  const char* separator = brief ? "\n" : "; ";
  std::ostringstream out;
  if (!brief) out << whatAmI() << ": ";
  appendFormattedMessage(out, brief, separator);
  appendSuffixInfo(out, brief, separator);
  if (inner_) out << "\n" << inner_->what(brief);
  text = out.str();
}

const char* VordaException::what(bool brief) const {
  // A reference to the chosen field, so the assignment below fills the cache itself. The text is
  // fixed from then on; a subclass that changes its fields later will not see them in it.
  char*& cache = brief ? briefText_ : fullText_;
  if (cache == nullptr) {
    std::string text;
    what(text, brief);
    cache = SafeStrdup(text.c_str());
    if (cache == nullptr) return "";  // out of memory: no text rather than a crash
  }
  return cache;
}

// An unknown name and an argument with an empty value both give an empty string. Inner exceptions
// are not searched.
std::string VordaException::getProperty(std::string name) const {
  auto it = args_.find(name);
  return it == args_.end() ? std::string() : it->second;
}

// Replaces placeholders in a single pass; inserted values are not scanned again. "%FILE: %s" with
// FILE=a.txt and s1=denied gives "a.txt: denied".
void VordaException::appendFormattedMessage(std::ostringstream& out, bool /*brief*/,
                                            const char* /*separator*/) const {
  if (template_ == nullptr) return;
  int counter = 0;
  const char* p = template_;
  while (*p != '\0') {
    if (*p != '%') {
      // Copy the run up to the next placeholder in one go.
      const char* q = strchr(p, '%');
      size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
      out.write(p, static_cast<std::streamsize>(n));
      p += n;
      continue;
    }
    char next = p[1];
    if (isAsciiLetter(next)) {
      const char* start = p + 1;
      const char* end = start;
      while (isNameChar(*end)) ++end;
      std::string name(start, end);
      // Bare %s and %d take their position among all placeholders, counted from 0: after one
      // %FILE, "%s" looks up "s1". "%%" is not counted.
      if (name == "s" || name == "d") name += std::to_string(counter);
      auto it = args_.find(name);
      if (it != args_.end())
        out << it->second;
      else
        out << '?';
      ++counter;
      p = end;
    } else if (next == '%') {
      out << '%';
      p += 2;
    } else {
      out << '%';
      ++p;  // the next character is read normally
    }
  }
}

void VordaException::appendSuffixInfo(std::ostringstream& out, bool brief,
                                      const char* separator) const {
  if (errorNumber_ != 0) {
    char buffer[1024];
    // This is the GNU strerror_r, which returns the text and may leave the buffer unused.
    const char* text = strerror_r(errorNumber_, buffer, sizeof buffer);
    std::string sys(text ? text : "");
    if (sys.size() > 1023) sys.resize(1023);
    while (!sys.empty()) {
      // Unsigned, so that bytes above 0x7F in a localized text are not taken for control
      // characters and trimmed.
      unsigned char c = static_cast<unsigned char>(sys.back());
      if (c == ' ' || c < 0x20 || c == 0x7f || c == '.')
        sys.pop_back();
      else
        break;
    }
    if (sys.empty() && !brief) {
      char code[32];
      // Going through unsigned first keeps a negative number at eight digits: -1 gives 0xFFFFFFFF
      // even where long has 64 bits.
      snprintf(code, sizeof code, "[Error 0x%08lX]",
               static_cast<unsigned long>(static_cast<unsigned>(errorNumber_)));
      sys = code;
    }
    // A fixed "; " rather than the separator keeps the system text on the message's line in the
    // brief form too.
    if (!sys.empty()) out << "; " << sys;
  }
  if (brief) return;
  if (!sourceFile_.empty()) {
    // Cuts the build machine's part of the path: "C:\work\src\ipc\a.cpp" becomes "\src\ipc\a.cpp".
    // A path without that folder is written whole.
    size_t at = sourceFile_.find("\\src\\");
    out << separator << (at == std::string::npos ? sourceFile_ : sourceFile_.substr(at)) << "("
        << sourceLine_ << ")";
  }
  out << separator << "v" << Singleton<runtime_info>::Instance().getVordaVersion() << "("
      << VORDA_BUILD_NUMBER << ")";
}

const VordaException* VordaException::getInnerException() const { return inner_.get(); }

// The returned pointer is borrowed from the chain and must not be deleted.
const VordaException* VordaException::getBaseException() const {
  const VordaException* e = this;
  while (e->inner_) e = e->inner_.get();
  return e;
}

std::string VordaException::whatAmI() const {
  // typeid of the object gives its dynamic class, so subclasses need no override.
  const char* raw = typeid(*this).name();
  std::string name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    name = demangled;
    // The throw wraps the exception in a template of Boost's; report the
    // class that was raised.
    while (unwrap(name, "boost::wrapexcept<") ||
           unwrap(name, "boost::exception_detail::clone_impl<") ||
           unwrap(name, "boost::exception_detail::error_info_injector<")) {
    }
  } else {
    name = raw;
  }
  // __cxa_demangle returns malloc memory; after a failure the pointer is null, which free accepts.
  free(demangled);
  // A raw name starts with its length, so "12IPCException" becomes "IPCException".
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  name.erase(0, digits);
  if (name.compare(0, 6, "class ") == 0) name.erase(0, 6);
  return name;
}

// Prints the template with its placeholders unexpanded, and neither composes nor caches a text.
void VordaException::dump() const {
  std::cerr << (template_ ? template_ : "Unknown exception");
  for (const auto& arg : args_) std::cerr << "\t" << arg.first << "=\"" << arg.second << "\"\n";
}

// Uses malloc because the destructor releases these copies with free.
char* VordaException::SafeStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}
