// shim_apple_check: compiles the shim's sources for the Mac, as the Mac build does, to
// LLVM IR and proves from the IR that every Objective-C message the shim sends and every
// method its classes implement has the types that a checked-in table, written from
// Apple's documentation, gives it:
//
//   shim_apple_check [--part] <arch> <table> <runtime header> <export lists> <IR folder>
//                    <compiler> <arguments>... -- <source>...
//
// compiles each source to LLVM IR in the IR folder, as `<compiler> <arguments>... -c`
// compiles it to an object (the Mac build's compiler and flags), but at -O0. At -O0 each
// `objc::send<N, R, A...>` is a function of its own that calls `objc::sel<N>()`, which passes the
// selector's name to sel_registerName, so each send is tied to its selector. The IR is held to
// these rules:
// - objc_msgSend is reached only by a direct, non-variadic call inside objc::send: no
//   other reference to it anywhere (a global's initialiser, a stored pointer, another
//   function), no variant of it (objc_msgSend_stret, objc_msgSendSuper, ...), no asm
//   label or inline assembly, no dlsym or dlopen;
// - each send's result and arguments are the table's for its selector (BOOL is
//   `i1 zeroext` on arm64 and `i8 signext` on x86-64); a struct, returned through sret
//   or not, is refused, since the table has none;
// - each method given to class_addMethod is a function of the types its encoding says,
//   and the encoding is the table's;
// - where the IR shows the receiver (a class looked up by name, a class the shim makes,
//   an object just allocated from a class, what a send returns whose class the table
//   says), it is one the table has for the selector; a value is followed through locals,
//   casts, the functions returning it, the callers passing it, and the fields and
//   globals storing it;
// - each argument the table fixes (a boolean, an enumeration's or option's value, nil,
//   an NSString of constant text, an instance of a class, a selector) is that value
//   wherever the IR shows it; so two arguments of one type cannot be swapped;
// - each object a send gives the shim (the table's "owned": alloc, init...) is released
//   exactly once, counting the releases of the field it is kept in, unless an init takes
//   it over, and is not used after that within a function; nothing the shim does not own
//   or keeps for the run ("kept") is released;
// - every class looked up by name is one macOS exports (the export lists of libobjc,
//   Foundation and AppKit), and every function or data symbol of those libraries the IR
//   imports is one the runtime header declares.
// Without --part (all the shim's sources), every table line must also be sent or
// implemented. Prints one line per fault and exits 1, or one line that says all matched.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Fixed {  // what the table fixes one argument to, if anything
  enum Kind { none, value, text, instance, selector } kind = none;
  std::string what;  // the literal (YES, NO, nil, a number), the text, the class, the selector
};

// Who releases the object a send returns: nobody (the shim does not own it), the shim
// exactly once (owned), or nobody because the shim keeps it for the whole run (kept).
enum class Ownership { none, owned, kept };

struct Entry {                               // one line of the table
  std::set<std::string> class_receivers;     // "+A,B": sent to the classes A and B
  std::set<std::string> instance_receivers;  // "-A,B": sent to instances of A or B
  std::string result;
  std::string result_class;  // the class of the object it returns, where the table says
  Ownership ownership = Ownership::none;
  std::vector<std::string> arguments;
  std::vector<Fixed> fixed;  // one per argument
  bool used = false;
};

struct Value {  // one typed value of the IR: a parameter, an argument or a result
  std::string type;
  bool zeroext = false, signext = false, sret = false, byval = false;
  std::string value;  // the operand text; empty for a result
};

// One call in a function's body: the SSA name it defines (or empty), the text before the
// callee, the callee's name (empty for a call through a pointer) and the arguments.
struct Call {
  std::string result;
  std::string before, callee;
  std::vector<std::string> arguments;
};

struct Function {  // one definition of the IR
  std::string name;
  Value result;
  std::vector<Value> parameters;
  std::vector<std::string> body;
  std::vector<Call> calls;
  std::map<std::string, Call> defined_by_call;             // SSA name -> the call defining it
  std::map<std::string, std::string> loaded_from;          // SSA name -> the pointer loaded
  std::map<std::string, std::vector<std::string>> stored;  // pointer -> the values stored
  std::map<std::string, std::string> field_of;             // pointer -> "Type#index" of its field
  std::map<std::string, std::string> based_on;     // pointer -> the pointer it is an offset of
  std::map<std::string, std::string> copied_from;  // memory -> the memory copied into it
  std::vector<std::string> returns;                // the values it returns
  std::map<std::string, std::string> cast_of;      // SSA name -> the value it widens or narrows
};

struct Module {  // one source's IR
  std::string source;
  std::map<std::string, std::string> strings;  // constant global -> its C string
  std::vector<Function> functions;
  std::map<std::string, const Function*> by_name;
  std::set<std::string> imports;       // declared functions and external globals
  std::vector<std::string> globals;    // the lines defining globals
  std::vector<std::string> top_level;  // every other line outside functions
  // A global or a field ("Type#index") -> each function storing into it and the value.
  std::map<std::string, std::vector<std::pair<const Function*, std::string>>> memory_stores;
};

bool arm64_target = false;
// Classes of a library that Foundation re-exports and whose export list is not at hand.
std::set<std::string> reexported_classes;
std::string target_arch;
std::vector<std::string> faults;

void fault(const Module& module, const std::string& what) {
  const std::string line = target_arch + ": " + module.source + ": " + what;
  // A send made from several places is checked once for each; its fault is said once.
  if (std::find(faults.begin(), faults.end(), line) == faults.end()) faults.push_back(line);
}

// Splits at `separator` outside brackets and quotes.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  int depth = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '(' || c == '[' || c == '{' || c == '<')) ++depth;
    if (!quoted && (c == ')' || c == ']' || c == '}' || c == '>')) --depth;
    if (!quoted && depth == 0 && c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      continue;
    }
    part += c;
  }
  if (!part.empty()) parts.push_back(part);
  for (std::string& p : parts) {
    const std::size_t first = p.find_first_not_of(' ');
    const std::size_t last = p.find_last_not_of(' ');
    p = first == std::string::npos ? std::string() : p.substr(first, last - first + 1);
  }
  return parts;
}

// The index of the bracket that closes the one at `open`, or npos.
std::size_t closing(std::string_view text, std::size_t open) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (quoted) continue;
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

void read_attributes(const std::vector<std::string>& tokens, Value& v) {
  for (const std::string& t : tokens) {
    if (t == "zeroext") v.zeroext = true;
    if (t == "signext") v.signext = true;
    if (t.starts_with("sret")) v.sret = true;
    if (t.starts_with("byval")) v.byval = true;
  }
}

// "<type> <attributes>... <operand>", as in a parameter or an argument list.
Value read_operand(const std::string& text) {
  const std::vector<std::string> tokens = split(text, ' ');
  Value v;
  if (tokens.empty()) return v;
  v.type = tokens.front();
  read_attributes(tokens, v);
  if (tokens.size() > 1) v.value = tokens.back();
  return v;
}

// "<keywords and attributes>... <type>", as before a callee or a function's name.
Value read_result(const std::string& text) {
  std::vector<std::string> tokens = split(text, ' ');
  Value v;
  if (!tokens.empty() && tokens.back().front() == '(') tokens.pop_back();  // a function type
  if (tokens.empty()) return v;
  v.type = tokens.back();
  read_attributes(tokens, v);
  return v;
}

std::string describe(const Value& v) {
  return v.type + (v.zeroext ? " zeroext" : "") + (v.signext ? " signext" : "");
}

bool is_aggregate(const std::string& type) {
  return type.starts_with("{") || type.starts_with("[") || type.starts_with("<") ||
         type.starts_with("%");
}

// What a table type is in the IR.
std::string expected(const std::string& kind) {
  if (kind == "void") return "void";
  if (kind == "id" || kind == "Class" || kind == "SEL" || kind == "pointer") return "ptr";
  if (kind == "NSUInteger" || kind == "NSInteger") return "i64";
  if (kind == "BOOL") return arm64_target ? "i1 zeroext" : "i8 signext";
  if (kind == "signed char") return "i8 signext";
  if (kind == "unsigned char") return "i8 zeroext";
  if (kind == "bool") return "i1 zeroext";
  return "an unknown type";
}

bool matches(const std::string& kind, const Value& v) {
  const bool ext = v.zeroext || v.signext;
  if (v.sret || v.byval) return false;
  if (kind == "void") return v.type == "void";
  if (kind == "id" || kind == "Class" || kind == "SEL" || kind == "pointer") {
    return v.type == "ptr" && !ext;
  }
  if (kind == "NSUInteger" || kind == "NSInteger") return v.type == "i64" && !ext;
  if (kind == "BOOL") return matches(arm64_target ? "bool" : "signed char", v);
  if (kind == "signed char") return v.type == "i8" && v.signext && !v.zeroext;
  if (kind == "unsigned char") return v.type == "i8" && v.zeroext && !v.signext;
  if (kind == "bool") return v.type == "i1" && v.zeroext && !v.signext;
  return false;
}

// The table type of one type-encoding character, or nullopt for one the shim never uses.
std::optional<std::string> encoded_kind(char c) {
  switch (c) {
    case 'v':
      return "void";
    case '@':
      return "id";
    case '#':
      return "Class";
    case ':':
      return "SEL";
    case 'Q':
      return "NSUInteger";
    case 'q':
      return "NSInteger";
    case 'c':
      return "signed char";
    case 'C':
      return "unsigned char";
    case 'B':
      return "bool";
    case '*':
      return "pointer";
    default:
      return std::nullopt;
  }
}

// The encoding Apple's runtime gives a method of the table's types.
std::string encoding_of(const Entry& entry) {
  const auto one = [](const std::string& kind) -> std::string {
    if (kind == "void") return "v";
    if (kind == "id") return "@";
    if (kind == "Class") return "#";
    if (kind == "SEL") return ":";
    if (kind == "NSUInteger") return "Q";
    if (kind == "NSInteger") return "q";
    if (kind == "BOOL") return arm64_target ? "B" : "c";
    return "?";
  };
  std::string text = one(entry.result) + "@:";
  for (const std::string& a : entry.arguments) text += one(a);
  return text;
}

std::set<std::string> names_after(std::string_view text) {  // "+A,B" -> {A, B}
  std::set<std::string> names;
  std::stringstream list{std::string(text.substr(1))};
  std::string name;
  while (std::getline(list, name, ',')) {
    if (!name.empty()) names.insert(name);
  }
  return names;
}

std::optional<std::map<std::string, Entry>> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  static const std::set<std::string> KINDS = {"void", "id",         "Class",     "SEL",
                                              "BOOL", "NSUInteger", "NSInteger", "pointer"};
  std::map<std::string, Entry> table;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string selector, receivers, word;
    if (line.front() == '=') {  // "=Library Class...": classes of a re-exported library
      words >> word;
      while (words >> word) reexported_classes.insert(word);
      continue;
    }
    Entry entry;
    words >> selector >> receivers >> entry.result;
    // "owned", "kept" or "id", with ":Class" for the class of what it returns.
    if (const std::size_t colon = entry.result.find(':'); colon != std::string::npos) {
      entry.result_class = entry.result.substr(colon + 1);
      entry.result.erase(colon);
    }
    if (entry.result == "owned" || entry.result == "kept") {
      entry.ownership = entry.result == "owned" ? Ownership::owned : Ownership::kept;
      entry.result = "id";
    }
    bool fixed_known = true;
    while (words >> word) {
      // "TYPE=VALUE": YES, NO, nil or a number; "text" (an NSString the shim made of that
      // constant text); @Class (an instance of it); a selector's name for SEL.
      Fixed fixed;
      if (const std::size_t equals = word.find('='); equals != std::string::npos) {
        fixed.what = word.substr(equals + 1);
        word.erase(equals);
        static const std::regex VALUE(R"(YES|NO|nil|-?[0-9]+)");
        if (fixed.what.size() > 2 && fixed.what.front() == '"' && fixed.what.back() == '"') {
          fixed = {Fixed::text, fixed.what.substr(1, fixed.what.size() - 2)};
        } else if (fixed.what.size() > 1 && fixed.what.front() == '@') {
          fixed = {Fixed::instance, fixed.what.substr(1)};
        } else if (word == "SEL") {
          fixed.kind = Fixed::selector;
        } else {
          fixed.kind = Fixed::value;
          fixed_known = fixed_known && std::regex_match(fixed.what, VALUE);
        }
      }
      entry.arguments.push_back(word);
      entry.fixed.push_back(fixed);
    }
    for (const std::string& part : split(receivers, ';')) {
      if (part.starts_with("+")) entry.class_receivers = names_after(part);
      if (part.starts_with("-")) entry.instance_receivers = names_after(part);
    }
    bool known = fixed_known && KINDS.count(entry.result) > 0 &&
                 !(entry.class_receivers.empty() && entry.instance_receivers.empty());
    for (const std::string& a : entry.arguments) known = known && a != "void" && KINDS.count(a);
    if (!known || table.count(selector)) {
      std::fprintf(stderr, "%s: cannot read the line \"%s\"\n", path, line.c_str());
      return std::nullopt;
    }
    table[selector] = entry;
  }
  return table;
}

// The functions the runtime header declares in its extern "C" block, for Apple's runtime.
std::optional<std::set<std::string>> read_declared(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::set<std::string> names;
  std::vector<bool> active;  // one per open #if: whether the Apple path compiles it
  bool inside = false;
  std::string line;
  static const std::regex DECLARATION(R"(([A-Za-z_]\w*)\s*\()");
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == "extern \"C\" {";
      continue;
    }
    if (line == "}") return names;
    if (line == "#if defined(__APPLE__)") {
      active.push_back(true);
    } else if (line == "#if !defined(__APPLE__)") {
      active.push_back(false);
    } else if (line == "#else" && !active.empty()) {
      active.back() = !active.back();
    } else if (line == "#endif" && !active.empty()) {
      active.pop_back();
    } else if (line.starts_with("#")) {
      std::fprintf(stderr, "%s: cannot read the line \"%s\"\n", path, line.c_str());
      return std::nullopt;
    } else if (std::smatch m; std::regex_search(line, m, DECLARATION)) {
      bool apple = true;
      for (bool a : active) apple = apple && a;
      if (apple) names.insert(m[1]);
    }
  }
  std::fprintf(stderr, "%s: no extern \"C\" block\n", path);
  return std::nullopt;
}

// The names an export list holds, without Mach-O's leading underscore.
bool read_exports(const std::string& path, std::set<std::string>& names) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    if (line.starts_with("_")) names.insert(line.substr(1));
  }
  return true;
}

// Runs `command`, its standard error into the file `errors` when one is named.
bool run(const std::vector<std::string>& command, const std::string& errors = "") {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t child;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The quoted words of a driver's "-###" line, their escapes undone.
std::vector<std::string> quoted_words(const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string word;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      word += line[i];
    }
    words.push_back(word);
  }
  return words;
}

// Compiles `source` to LLVM IR at `ir` as `compiler` compiles it to an object, but
// unoptimised: the driver says its compiler's command (-###), which runs again with LLVM
// IR as its output and -O0. (Zig's driver crashes when asked for LLVM IR itself, and at
// -O0 it would add sanitizer checks that the build does not have.)
bool compile_to_ir(const std::vector<std::string>& compiler, const std::string& source,
                   const std::string& ir) {
  std::vector<std::string> driver = compiler;
  for (const std::string& a :
       {std::string("-c"), std::string("-o"), ir + ".o", source, std::string("-###")}) {
    driver.push_back(a);
  }
  const std::string said = ir + ".driver";
  if (!run(driver, said)) return false;
  std::ifstream in(said);
  std::string line;
  std::vector<std::string> command;
  while (std::getline(in, line)) {
    const std::vector<std::string> words = quoted_words(line);
    if (words.size() > 1 && words[1] == "-cc1") command = words;
  }
  if (command.empty()) return false;
  bool emits = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == "-emit-obj") {
      command[i] = "-emit-llvm";
      emits = true;
    }
    if (command[i] == "-o" && i + 1 < command.size()) command[i + 1] = ir;
    // Unoptimised, so that each send stays a function of its own.
    if (command[i].size() == 3 && command[i].starts_with("-O")) command[i] = "-O0";
  }
  return emits && run(command);
}

// The text of a constant C string in the IR, its escapes decoded.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::optional<Call> read_call(const std::string& line) {
  static const std::regex CALL(
      R"(^\s*(?:(%[\w.]+) = )?(?:tail |musttail |notail )?(?:call|invoke) )");
  std::smatch m;
  if (!std::regex_search(line, m, CALL)) return std::nullopt;
  Call call;
  call.result = m[1];
  const std::size_t start = static_cast<std::size_t>(m.length(0));
  // The callee: "@name" or "%pointer", after the result type and any function type.
  static const std::regex CALLEE(R"(([@%](?:"[^"]*"|[\w.$]+))\()");
  std::smatch c;
  const std::string rest = line.substr(start);
  if (!std::regex_search(rest, c, CALLEE)) return std::nullopt;
  const std::size_t callee_at = start + static_cast<std::size_t>(c.position(0));
  call.before = line.substr(start, callee_at - start);
  const std::string callee = c[1];
  if (callee.front() == '@') call.callee = callee.substr(1);
  const std::size_t arguments_at = callee_at + callee.size();
  const std::size_t end = closing(line, arguments_at);
  if (end == std::string::npos) return std::nullopt;
  call.arguments =
      split(std::string_view(line).substr(arguments_at + 1, end - arguments_at - 1), ',');
  return call;
}

Module read_module(std::istream& in, std::string source) {
  static const std::regex STRING(R"re(^@([\w.$]+) = .*c"((?:[^"\\]|\\[0-9A-Fa-f]{2})*)")re");
  static const std::regex DEFINE(R"(^define (.*?)@("[^"]*"|[\w.$]+)\((.*)\).*\{$)");
  static const std::regex DECLARE(R"(^declare .*?@("[^"]*"|[\w.$]+)\()");
  static const std::regex EXTERNAL(R"(^@("[^"]*"|[\w.$]+) = (?:extern_weak|external) )");
  static const std::regex LOAD(R"(^\s*(%[\w.]+) = load [^,]+, ptr ([%@][\w.$]+))");
  static const std::regex STORE(R"(^\s*store [^ ]+ (?:noundef )?([^,]+), ptr ([%@][\w.$]+))");
  static const std::regex FIELD(
      R"re(^\s*(%[\w.]+) = getelementptr inbounds (%"[^"]+"|%[\w.]+), ptr (%[\w.]+), i32 0, i32 ([0-9]+)(?:,|$))re");
  static const std::regex OFFSET(
      R"(^\s*(%[\w.]+) = getelementptr (?:inbounds )?(?:\{[^}]*\}|[^,]+), ptr (%[\w.]+))");
  static const std::regex CAST(R"(^\s*(%[\w.]+) = (?:zext|sext|trunc) [^ ]+ (%[\w.]+) to )");
  static const std::regex RETURN(R"(^\s*ret [^ ]+ (?:noundef )?([%@][\w.$]+))");
  Module module;
  module.source = std::move(source);
  std::string line;
  Function* current = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (current != nullptr) {
      if (line == "}") {
        current = nullptr;
        continue;
      }
      current->body.push_back(line);
      if (std::optional<Call> call = read_call(line)) {
        current->calls.push_back(*call);
        if (!call->result.empty()) current->defined_by_call[call->result] = *call;
        if (call->callee.starts_with("llvm.memcpy") && call->arguments.size() >= 2) {
          current->copied_from[read_operand(call->arguments[0]).value] =
              read_operand(call->arguments[1]).value;
        }
      } else if (std::regex_search(line, m, FIELD)) {
        std::string type = m[2];
        if (type.starts_with("%\"")) type = type.substr(2, type.size() - 3);
        if (type.starts_with("%")) type.erase(0, 1);
        for (const char* kind : {"class.", "struct."}) {
          if (type.starts_with(kind)) type.erase(0, std::string_view(kind).size());
        }
        current->field_of[m[1]] = type + "#" + m[4].str();
        current->based_on[m[1]] = m[3];
      } else if (std::regex_search(line, m, OFFSET)) {
        current->based_on[m[1]] = m[2];
      } else if (std::regex_search(line, m, CAST)) {
        current->cast_of[m[1]] = m[2];
      } else if (std::regex_search(line, m, RETURN)) {
        current->returns.push_back(m[1]);
      } else if (std::regex_search(line, m, LOAD)) {
        current->loaded_from[m[1]] = m[2];
      } else if (std::regex_search(line, m, STORE)) {
        current->stored[m[2]].push_back(m[1]);
      }
    } else if (std::regex_search(line, m, DEFINE)) {
      Function f;
      f.name = m[2];
      f.result = read_result(m[1]);
      for (const std::string& p : split(m[3].str(), ',')) f.parameters.push_back(read_operand(p));
      module.functions.push_back(f);
      current = &module.functions.back();
    } else if (std::regex_search(line, m, DECLARE)) {
      module.imports.insert(m[1]);
    } else if (std::regex_search(line, m, EXTERNAL)) {
      module.imports.insert(m[1]);
      module.globals.push_back(line);
    } else if (line.starts_with("@")) {
      if (std::regex_search(line, m, STRING)) module.strings[m[1]] = decode(m[2].str());
      module.globals.push_back(line);
    } else if (!line.starts_with("!") && !line.starts_with(";")) {
      module.top_level.push_back(line);
    }
  }
  for (const Function& f : module.functions) {
    module.by_name[f.name] = &f;
    for (const auto& [pointer, values] : f.stored) {
      std::string key = pointer;
      if (const auto field = f.field_of.find(pointer); field != f.field_of.end()) {
        key = field->second;
      } else if (!pointer.starts_with("@")) {
        continue;
      }
      for (const std::string& v : values) module.memory_stores[key].push_back({&f, v});
    }
  }
  return module;
}

// The constant C string an operand points into (a global, or an offset into one).
std::optional<std::string> string_operand(const Module& module, const std::string& operand) {
  static const std::regex GLOBAL(R"(@([\w.$]+))");
  std::smatch m;
  if (!std::regex_search(operand, m, GLOBAL)) return std::nullopt;
  const auto found = module.strings.find(m[1]);
  if (found == module.strings.end()) return std::nullopt;
  return found->second;
}

bool is_send(const std::string& name) { return name.starts_with("_ZN4objc4sendIXtl"); }
bool is_class_lookup(const std::string& name) { return name.starts_with("_ZN4objc3clsIXtl"); }
bool is_as_id(const std::string& name) { return name.starts_with("_ZN4objc5as_idE"); }

bool is_string_get(const std::string& name) { return name.starts_with("_ZNK4objc6String3getEv"); }
bool is_string_constructor(const std::string& name) {
  return name.starts_with("_ZN4objc6StringC1") || name.starts_with("_ZN4objc6StringC2");
}
bool is_string_destructor(const std::string& name) {
  return name.starts_with("_ZN4objc6StringD1") || name.starts_with("_ZN4objc6StringD2");
}
bool is_string_view_constructor(const std::string& name) {
  return name.starts_with("_ZNSt3__117basic_string_viewIcNS_11char_traitsIcEEEC");
}
// objc::release, which calls the runtime's objc_release.
bool is_release(const std::string& name) { return name == "_ZN4objc7releaseEPNS_11objc_objectE"; }

// Where a value comes from, as far as the IR shows it.
struct Origin {
  enum Kind {
    unknown,
    parameter,     // the function's parameter `index` (followed into its callers)
    memory,        // loaded from the global or field `name` (followed into its stores)
    returned,      // returned by the function `name` (followed into its returns)
    class_object,  // the class `name`
    instance,      // an object of the class `name`
    constant,      // the literal `name` (a number, true, false, null)
    text,          // an NSString the shim made of the constant text `name`
    selector,      // the selector `name`
  };
  Origin() = default;
  Origin(Kind kind, std::string name, std::size_t index = 0, std::string made_by = "")
      : kind(kind), name(std::move(name)), index(index), made_by(std::move(made_by)) {}
  Kind kind = unknown;
  std::string name;
  std::size_t index = 0;
  std::string made_by;  // for an instance: the selector of the send that returned it
};

class Analysis {
 public:
  Analysis(const Module& module, const std::map<std::string, Entry>& table)
      : module(module), table(table) {
    for (const Function& f : module.functions) {
      for (const Call& call : f.calls) {
        if (call.callee == "sel_registerName" && call.arguments.size() == 1) {
          if (std::optional<std::string> name = string_operand(module, call.arguments[0])) {
            registers[f.name] = *name;
          }
        }
        if (call.callee == "objc_getClass" && call.arguments.size() == 1) {
          if (std::optional<std::string> name = string_operand(module, call.arguments[0])) {
            looks_up[f.name] = *name;
          }
        }
        callers[call.callee].push_back({&f, &call});
      }
    }
    // A send's selector is the one its sel<N>() registers, or, for the overload taking a
    // Class, the one of the send it calls.
    for (int round = 0; round < 2; ++round) {
      for (const Function& f : module.functions) {
        if (!is_send(f.name) || selector_of.count(f.name)) continue;
        for (const Call& call : f.calls) {
          if (const auto r = registers.find(call.callee); r != registers.end()) {
            selector_of[f.name] = r->second;
          } else if (const auto s = selector_of.find(call.callee); s != selector_of.end()) {
            selector_of[f.name] = s->second;
          }
        }
      }
    }
  }

  std::optional<std::string> selector_of_send(const std::string& name) const {
    const auto found = selector_of.find(name);
    if (found == selector_of.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> registered(const std::string& name) const {
    const auto found = registers.find(name);
    if (found == registers.end()) return std::nullopt;
    return found->second;
  }

  const Entry* entry_of_selector(const std::string& selector) const {
    const auto found = table.find(selector);
    return found == table.end() ? nullptr : &found->second;
  }

  const Entry* entry_of_send(const std::string& name) const {
    const std::optional<std::string> selector = selector_of_send(name);
    if (!selector) return nullptr;
    const auto found = table.find(*selector);
    return found == table.end() ? nullptr : &found->second;
  }

  // The origin of `operand` in `f`, through loads of pointers stored once.
  Origin origin(const Function& f, const std::string& operand, int depth = 0) const {
    Origin o;
    if (depth > 12) return o;
    static const std::regex LITERAL(R"(-?[0-9]+|true|false|null)");
    if (std::regex_match(operand, LITERAL)) return {Origin::constant, operand};
    for (std::size_t i = 0; i < f.parameters.size(); ++i) {
      if (f.parameters[i].value == operand) return {Origin::parameter, "", i};
    }
    if (const auto cast = f.cast_of.find(operand); cast != f.cast_of.end()) {
      return origin(f, cast->second, depth + 1);
    }
    if (const auto load = f.loaded_from.find(operand); load != f.loaded_from.end()) {
      const std::string& pointer = load->second;
      if (pointer.starts_with("@")) return {Origin::memory, pointer};
      if (const auto field = f.field_of.find(pointer); field != f.field_of.end()) {
        return {Origin::memory, field->second};
      }
      const auto stores = f.stored.find(pointer);
      if (stores != f.stored.end() && stores->second.size() == 1) {
        return origin(f, stores->second.front(), depth + 1);
      }
      return o;
    }
    const auto def = f.defined_by_call.find(operand);
    if (def == f.defined_by_call.end()) return o;
    const Call& call = def->second;
    const auto name_of = [this](const std::string& arg) {
      return string_operand(module, read_operand(arg).value);
    };
    if (const auto found = looks_up.find(call.callee);
        found != looks_up.end() && is_class_lookup(call.callee)) {
      return {Origin::class_object, found->second};
    }
    if (const auto found = registers.find(call.callee); found != registers.end()) {
      return {Origin::selector, found->second};
    }
    if (call.callee == "objc_getClass" && call.arguments.size() == 1) {
      if (std::optional<std::string> name = name_of(call.arguments[0])) {
        return {Origin::class_object, *name};
      }
    }
    if (call.callee == "objc_allocateClassPair" && call.arguments.size() == 3) {
      if (std::optional<std::string> name = name_of(call.arguments[1])) {
        return {Origin::class_object, *name};
      }
    }
    if (is_as_id(call.callee) && call.arguments.size() == 1) {
      return origin(f, read_operand(call.arguments[0]).value, depth + 1);
    }
    if (is_string_get(call.callee) && call.arguments.size() == 1) {
      if (std::optional<std::string> text = text_of(f, read_operand(call.arguments[0]).value)) {
        return {Origin::text, *text};
      }
    }
    if (is_send(call.callee) && !call.arguments.empty()) {
      const std::optional<std::string> selector = selector_of_send(call.callee);
      if (selector == "alloc" || selector == "new") {
        for (const Origin& r : leaves(f, read_operand(call.arguments[0]).value, depth + 1)) {
          if (r.kind == Origin::class_object) return {Origin::instance, r.name, 0, *selector};
        }
      }
      if (const Entry* entry = entry_of_send(call.callee)) {
        if (!entry->result_class.empty()) {
          return {Origin::instance, entry->result_class, 0, *selector};
        }
        if (entry->result == "id") return {Origin::instance, "", 0, *selector};
      }
      return o;
    }
    if (module.by_name.count(call.callee)) return {Origin::returned, call.callee};
    return o;
  }

  // The origins `operand` has in `f`: a parameter followed into every caller of `f`, a
  // global or a field into every store to it, a call into what the function returns.
  std::vector<Origin> leaves(const Function& f, const std::string& operand, int depth = 0) const {
    const Origin o = origin(f, operand, depth);
    if (depth > 12) return {Origin{}};
    std::vector<Origin> all;
    const auto follow = [&](const Function& in, const std::string& value) {
      for (const Origin& r : leaves(in, value, depth + 1)) all.push_back(r);
    };
    if (o.kind == Origin::parameter) {
      const auto found = callers.find(f.name);
      if (found == callers.end()) return {Origin{}};
      for (const auto& [caller, call] : found->second) {
        if (o.index < call->arguments.size()) {
          follow(*caller, read_operand(call->arguments[o.index]).value);
        }
      }
    } else if (o.kind == Origin::memory) {
      const auto found = module.memory_stores.find(o.name);
      if (found == module.memory_stores.end()) return {Origin{}};
      // A field's or a global's null is the value it starts with, where it is set later.
      const bool set_later = std::any_of(found->second.begin(), found->second.end(),
                                         [](const auto& store) { return store.second != "null"; });
      for (const auto& [in, value] : found->second) {
        if (!set_later || value != "null") follow(*in, value);
      }
    } else if (o.kind == Origin::returned) {
      const Function& callee = *module.by_name.at(o.name);
      for (const std::string& value : callee.returns) follow(callee, value);
      if (callee.returns.empty()) return {Origin{}};
    } else {
      return {o};
    }
    return all;
  }

  // Whether `operand` in `f` is a value loaded from the field or global `key`, directly or
  // through locals and the functions that return it.
  bool loads_from(const Function& f, const std::string& operand, const std::string& key,
                  int depth = 0) const {
    if (depth > 12) return false;
    if (const auto load = f.loaded_from.find(operand); load != f.loaded_from.end()) {
      const std::string& pointer = load->second;
      if (pointer == key) return true;
      if (const auto field = f.field_of.find(pointer); field != f.field_of.end()) {
        return field->second == key;
      }
      const auto stores = f.stored.find(pointer);
      return stores != f.stored.end() && stores->second.size() == 1 &&
             loads_from(f, stores->second.front(), key, depth + 1);
    }
    const auto def = f.defined_by_call.find(operand);
    if (def == f.defined_by_call.end() || !module.by_name.count(def->second.callee)) return false;
    const Function& callee = *module.by_name.at(def->second.callee);
    return std::any_of(callee.returns.begin(), callee.returns.end(),
                       [&](const std::string& v) { return loads_from(callee, v, key, depth + 1); });
  }

  // The calls of `f`, each with the function making it.
  const std::vector<std::pair<const Function*, const Call*>>& calls_of(const std::string& f) const {
    static const std::vector<std::pair<const Function*, const Call*>> NONE;
    const auto found = callers.find(f);
    return found == callers.end() ? NONE : found->second;
  }

 private:
  // The constant text an objc::String at `object` in `f` was made of: its constructor's
  // string_view, made in `f` from a constant C string (copied on the way, or not).
  std::optional<std::string> text_of(const Function& f, const std::string& object) const {
    const auto base = [&f](std::string pointer) {
      for (int i = 0; i < 8; ++i) {
        if (const auto b = f.based_on.find(pointer); b != f.based_on.end()) {
          pointer = b->second;
        } else if (const auto c = f.copied_from.find(pointer); c != f.copied_from.end()) {
          pointer = c->second;
        } else {
          break;
        }
      }
      return pointer;
    };
    for (const Call& call : f.calls) {
      if (!is_string_constructor(call.callee) || call.arguments.size() < 2 ||
          read_operand(call.arguments[0]).value != object) {
        continue;
      }
      const auto loaded = f.loaded_from.find(read_operand(call.arguments[1]).value);
      if (loaded == f.loaded_from.end()) return std::nullopt;
      const std::string view = base(loaded->second);
      for (const Call& made : f.calls) {
        if (is_string_view_constructor(made.callee) && made.arguments.size() == 2 &&
            read_operand(made.arguments[0]).value == view) {
          return string_operand(module, made.arguments[1]);
        }
      }
    }
    return std::nullopt;
  }

  const Module& module;
  const std::map<std::string, Entry>& table;
  std::map<std::string, std::string> registers;    // function -> the selector it registers
  std::map<std::string, std::string> looks_up;     // function -> the class it looks up
  std::map<std::string, std::string> selector_of;  // send function -> its selector
  std::map<std::string, std::vector<std::pair<const Function*, const Call*>>> callers;
};

std::string join(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The receivers the IR shows for a send of `selector`, against the table's.
void check_receivers(const Module& module, const std::string& selector, const Entry& entry,
                     const std::vector<Origin>& receivers) {
  for (const Origin& r : receivers) {
    if (r.kind == Origin::class_object && !entry.class_receivers.count(r.name)) {
      fault(module,
            selector + " is sent to the class " + r.name + ", where the table has " +
                (entry.class_receivers.empty() ? "it for instances only"
                                               : "the classes " + join(entry.class_receivers)));
    }
    // An instance method of NSObject is one of every class's; an instance whose class the
    // table does not say is not checked.
    if (r.kind == Origin::instance && !r.name.empty() && !entry.instance_receivers.count(r.name) &&
        !entry.instance_receivers.count("NSObject")) {
      fault(module, selector + " is sent to an instance of " + r.name +
                        (r.made_by.empty() ? "" : " (from " + r.made_by + ")") +
                        ", where the table has " +
                        (entry.instance_receivers.empty()
                             ? "it for classes only"
                             : "instances of " + join(entry.instance_receivers)));
    }
  }
}

// A value as a fault names it; `kind` is the table type it is given as.
std::string describe(const Origin& o, const std::string& kind) {
  switch (o.kind) {
    case Origin::constant:
      if (o.name == "null") return "nil";
      if (kind == "BOOL" && (o.name == "true" || o.name == "1")) return "YES";
      if (kind == "BOOL" && (o.name == "false" || o.name == "0")) return "NO";
      return o.name;
    case Origin::text:
      return "the NSString \"" + o.name + "\"";
    case Origin::instance:
      if (o.name.empty()) return "what " + o.made_by + " returns";
      return "an instance of " + o.name + (o.made_by.empty() ? "" : " (from " + o.made_by + ")");
    case Origin::class_object:
      return "the class " + o.name;
    case Origin::selector:
      return "the selector " + o.name;
    default:
      return "a value the IR does not show";
  }
}

std::string describe(const Fixed& fixed) {
  switch (fixed.kind) {
    case Fixed::text:
      return "the NSString \"" + fixed.what + "\"";
    case Fixed::instance:
      return "an instance of " + fixed.what;
    case Fixed::selector:
      return "the selector " + fixed.what;
    default:
      return fixed.what;
  }
}

bool matches(const Fixed& fixed, const Origin& o) {
  switch (fixed.kind) {
    case Fixed::none:
      return true;
    case Fixed::value:
      if (o.kind != Origin::constant) return false;
      if (fixed.what == "YES") return o.name == "true" || o.name == "1";
      if (fixed.what == "NO") return o.name == "false" || o.name == "0";
      if (fixed.what == "nil") return o.name == "null";
      return o.name == fixed.what;
    case Fixed::text:
      return o.kind == Origin::text && o.name == fixed.what;
    case Fixed::instance:
      return o.kind == Origin::instance && o.name == fixed.what;
    case Fixed::selector:
      return o.kind == Origin::selector && o.name == fixed.what;
  }
  return false;
}

// Each argument the table fixes, against every value the IR shows reaching it.
void check_fixed(const Module& module, const Analysis& analysis, const Function& send,
                 const std::string& selector, const Entry& entry,
                 const std::vector<Value>& operands) {
  for (std::size_t i = 0; i < entry.fixed.size() && i + 2 < operands.size(); ++i) {
    if (entry.fixed[i].kind == Fixed::none) continue;
    for (const Origin& o : analysis.leaves(send, operands[i + 2].value)) {
      if (!matches(entry.fixed[i], o)) {
        fault(module, selector + " sends " + describe(o, entry.arguments[i]) + " as argument " +
                          std::to_string(i + 1) + ", where the table has " +
                          describe(entry.fixed[i]));
      }
    }
  }
}

struct Counts {
  int sends = 0, methods = 0, classes = 0;
};

// References to objc_msgSend, its variants, asm labels and run-time symbol lookups,
// anywhere in the module: only a direct call inside objc::send may name objc_msgSend.
void check_references(const Module& module, const std::set<std::string>& exported) {
  static const std::regex NAME(R"(@("[^"]*"|[\w.$]+))");
  const auto scan = [&module, &exported](const std::string& line, const std::string& where,
                                         bool send_call_allowed) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), NAME);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      if (name.starts_with("\"\\01")) {
        // Darwin's headers give libSystem's functions asm labels ("\01_stat$INODE64").
        std::string label = name.substr(4, name.size() - 5);
        if (label.starts_with("_")) label.erase(0, 1);
        if (label.starts_with("objc_msg") || exported.count(label)) {
          fault(module, "the symbol " + label + " is named by an asm label, in " + where);
        }
      } else if (name.starts_with("objc_msg") && name != "objc_msgSend") {
        fault(module, "uses " + name + ", a variant of objc_msgSend, in " + where);
      } else if (name == "objc_msgSend" && !send_call_allowed) {
        fault(module, "refers to objc_msgSend outside a call in objc::send, in " + where);
      } else if (name == "dlsym" || name == "dlopen") {
        fault(module, "looks a symbol up at run time with " + name + ", in " + where);
      }
    }
  };
  for (const std::string& line : module.globals) scan(line, "a global: " + line, false);
  for (const std::string& line : module.top_level) {
    if (line.starts_with("module asm")) fault(module, "holds module-level assembly: " + line);
  }
  for (const Function& f : module.functions) {
    for (const std::string& line : f.body) {
      const std::optional<Call> call = read_call(line);
      const bool direct_send = call && call->callee == "objc_msgSend" && is_send(f.name);
      if (line.find(" asm ") != std::string::npos ||
          line.find(" asm sideeffect ") != std::string::npos) {
        fault(module, "holds inline assembly, in " + f.name);
      }
      std::string rest = line;
      if (direct_send) {
        // The callee itself is allowed; its arguments are scanned like any other text.
        const std::size_t at = line.find("@objc_msgSend(");
        rest = line.substr(0, at) + line.substr(at + std::string("@objc_msgSend").size());
      }
      scan(rest, f.name, false);
    }
  }
}

void check_sends(const Module& module, const Analysis& analysis,
                 std::map<std::string, Entry>& table, Counts& counts) {
  for (const Function& f : module.functions) {
    for (const Call& call : f.calls) {
      if (call.callee != "objc_msgSend" || !is_send(f.name)) continue;
      ++counts.sends;
      if (call.before.find("...") != std::string::npos) {
        fault(module, "objc_msgSend is called through a variadic function type in " + f.name);
        continue;
      }
      const std::optional<std::string> selector = analysis.selector_of_send(f.name);
      if (!selector) {
        fault(module, "a call of objc_msgSend in " + f.name + " whose selector cannot be told");
        continue;
      }
      const Value result = read_result(call.before);
      std::vector<Value> operands;
      for (const std::string& a : call.arguments) operands.push_back(read_operand(a));
      // A struct result comes back in registers or through a hidden first pointer (sret),
      // and a struct argument may go by value: the table has no struct type.
      if (!operands.empty() && operands.front().sret) {
        fault(module,
              *selector + " returns a struct through sret, which the table has no type for");
        continue;
      }
      bool aggregate = is_aggregate(result.type);
      for (const Value& v : operands) aggregate = aggregate || v.byval || is_aggregate(v.type);
      if (aggregate) {
        fault(module, *selector + " returns or passes a struct, which the table has no type for");
        continue;
      }
      const auto entry = table.find(*selector);
      if (entry == table.end()) {
        fault(module, *selector + " is sent but is not in the table");
        continue;
      }
      entry->second.used = true;
      if (!matches(entry->second.result, result)) {
        fault(module, *selector + " returns " + describe(result) + ", where the table has " +
                          entry->second.result + " (" + expected(entry->second.result) + ")");
      }
      const std::size_t count = entry->second.arguments.size();
      if (operands.size() != count + 2) {
        fault(module, *selector + " is sent with " + std::to_string(operands.size()) +
                          " operands, where the table has the receiver, the selector and " +
                          std::to_string(count));
        continue;
      }
      if (!matches("id", operands[0]) || !matches("SEL", operands[1])) {
        fault(module, *selector + " is not sent with an object and a selector first");
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& kind = entry->second.arguments[i];
        if (!matches(kind, operands[i + 2])) {
          fault(module, *selector + " sends " + describe(operands[i + 2]) + " as argument " +
                            std::to_string(i + 1) + ", where the table has " + kind + " (" +
                            expected(kind) + ")");
        }
      }
      check_receivers(module, *selector, entry->second, analysis.leaves(f, operands[0].value));
      check_fixed(module, analysis, f, *selector, entry->second, operands);
    }
  }
}

void check_methods(const Module& module, const Analysis& analysis,
                   std::map<std::string, Entry>& table, Counts& counts) {
  for (const Function& f : module.functions) {
    for (const Call& call : f.calls) {
      if (call.callee != "class_addMethod") continue;
      ++counts.methods;
      if (call.arguments.size() != 4) {
        fault(module, "class_addMethod in " + f.name + " has not four arguments");
        continue;
      }
      std::optional<std::string> selector;
      if (const auto sel = f.defined_by_call.find(read_operand(call.arguments[1]).value);
          sel != f.defined_by_call.end()) {
        selector = analysis.registered(sel->second.callee);
      }
      const std::optional<std::string> types = string_operand(module, call.arguments[3]);
      static const std::regex HANDLER(R"(@([\w.$]+))");
      std::smatch h;
      if (!selector || !types || !std::regex_search(call.arguments[2], h, HANDLER) ||
          !module.by_name.count(h[1])) {
        fault(module, "class_addMethod in " + f.name +
                          " whose selector, function or encoding cannot be told");
        continue;
      }
      const auto entry = table.find(*selector);
      if (entry == table.end()) {
        fault(module, *selector + " is implemented but is not in the table");
        continue;
      }
      entry->second.used = true;
      for (const Origin& r : analysis.leaves(f, read_operand(call.arguments[0]).value)) {
        if (r.kind == Origin::class_object && !entry->second.instance_receivers.count(r.name)) {
          fault(module, *selector + " is added to the class " + r.name +
                            ", where the table has it for instances of " +
                            join(entry->second.instance_receivers));
        }
      }
      const std::string want = encoding_of(entry->second);
      if (*types != want) {
        fault(module, *selector + " is given the encoding \"" + *types +
                          "\", where the table's types encode as \"" + want + "\"");
      }
      // The function against the encoding it is given, one character a type.
      const Function& handler = *module.by_name.at(h[1]);
      std::vector<const Value*> values = {&handler.result};
      for (const Value& p : handler.parameters) values.push_back(&p);
      if (values.size() != types->size()) {
        fault(module, *selector + " is carried out by a function of " +
                          std::to_string(handler.parameters.size()) +
                          " parameters, where its encoding \"" + *types + "\" has " +
                          std::to_string(types->size() - 1));
        continue;
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::optional<std::string> kind = encoded_kind((*types)[i]);
        if (kind && matches(*kind, *values[i])) continue;
        const std::string what =
            i == 0 ? "returns " + describe(*values[i])
                   : "takes " + describe(*values[i]) + " as parameter " + std::to_string(i);
        fault(module, *selector + " is carried out by a function that " + what +
                          ", where its encoding \"" + *types + "\" has " +
                          (kind ? expected(*kind) : "a type the check does not know"));
      }
    }
  }
}

bool is_release_call(const Function& f, const Call& call) {
  return is_release(call.callee) || (call.callee == "objc_release" && !is_release(f.name));
}

// Where an object the shim owns goes: the releases that reach it.
struct Fate {
  int releases = 0;
  bool consumed = false;  // handed to an init, whose result then owns it
  bool kept = false;      // stored in a global, so kept for the whole run
  std::string field;      // the field ("Type#index") it is kept in, if any
};

class Owners {
 public:
  Owners(const Module& module, const Analysis& analysis) : module(module), analysis(analysis) {}

  // Follows `value` of `f` through its uses: a release, an init that takes it over, a
  // local (each load of it), a field (every release of that field in the module), a
  // global, a return (the result in every caller).
  void follow(const Function& f, const std::string& value, Fate& fate, int depth = 0) const {
    if (depth > 8) return;
    for (const Call& call : f.calls) {
      if (call.arguments.empty() || read_operand(call.arguments[0]).value != value) continue;
      if (is_release_call(f, call)) ++fate.releases;
      if (is_send(call.callee)) {
        const std::optional<std::string> selector = analysis.selector_of_send(call.callee);
        const Entry* entry = analysis.entry_of_send(call.callee);
        if (entry && entry->ownership != Ownership::none && selector->starts_with("init")) {
          fate.consumed = true;
        }
      }
    }
    for (const auto& [pointer, values] : f.stored) {
      if (std::find(values.begin(), values.end(), value) == values.end()) continue;
      if (pointer.starts_with("@")) {
        fate.kept = true;
      } else if (const auto field = f.field_of.find(pointer); field != f.field_of.end()) {
        fate.field = field->second;
        fate.releases += releases_of_field(field->second);
      } else {
        for (const auto& [loaded, from] : f.loaded_from) {
          if (from == pointer) follow(f, loaded, fate, depth + 1);
        }
      }
    }
    if (std::find(f.returns.begin(), f.returns.end(), value) != f.returns.end()) {
      for (const auto& [caller, call] : analysis.calls_of(f.name)) {
        if (!call->result.empty()) follow(*caller, call->result, fate, depth + 1);
      }
    }
  }

  int releases_of_field(const std::string& key) const {
    int count = 0;
    for (const Function& f : module.functions) {
      for (const Call& call : f.calls) {
        if (is_release_call(f, call) && call.arguments.size() == 1 &&
            analysis.loads_from(f, read_operand(call.arguments[0]).value, key)) {
          ++count;
        }
      }
    }
    return count;
  }

 private:
  const Module& module;
  const Analysis& analysis;
};

std::string field_name(const std::string& key) {  // "objc::String#0" -> "field 0 of objc::String"
  const std::size_t hash = key.rfind('#');
  return "field " + key.substr(hash + 1) + " of " + key.substr(0, hash);
}

// Ownership: each object the table says a send gives the shim (owned) is released exactly
// once, unless an init takes it over; nothing the shim does not own, or keeps for the whole
// run, is released.
void check_ownership(const Module& module, const Analysis& analysis) {
  const Owners owners(module, analysis);
  for (const Function& f : module.functions) {
    if (is_send(f.name)) continue;
    for (const Call& call : f.calls) {
      if (is_release_call(f, call) && call.arguments.size() == 1) {
        for (const Origin& o : analysis.leaves(f, read_operand(call.arguments[0]).value)) {
          const Entry* entry = nullptr;
          if (o.kind == Origin::class_object) {
            fault(module, "releases the class " + o.name + ", in " + f.name);
          } else if (o.kind == Origin::instance && !o.made_by.empty()) {
            entry = analysis.entry_of_selector(o.made_by);
            if (entry && entry->ownership == Ownership::none) {
              fault(module, "releases what " + o.made_by + " returns, which the shim does not own");
            } else if (entry && entry->ownership == Ownership::kept) {
              fault(module, "releases what " + o.made_by +
                                " returns, which the table has the shim keep for the whole run");
            }
          }
        }
      }
      if (!is_send(call.callee) || call.result.empty()) continue;
      const Entry* entry = analysis.entry_of_send(call.callee);
      if (!entry || entry->ownership != Ownership::owned) continue;
      Fate fate;
      owners.follow(f, call.result, fate);
      if (fate.consumed || fate.kept || fate.releases == 1) continue;
      const std::string what =
          "the object " + *analysis.selector_of_send(call.callee) + " returns" +
          (fate.field.empty() ? "" : ", kept in " + field_name(fate.field) + ",");
      fault(module, fate.releases == 0 ? what + " is never released"
                                       : what + " is released " + std::to_string(fate.releases) +
                                             " times, not once");
    }
  }
}

// Whether the line uses the SSA value `name` (%12, not %123).
bool uses(const std::string& line, const std::string& name) {
  for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end == line.size() || !(std::isalnum(static_cast<unsigned char>(line[end])) ||
                                line[end] == '_' || line[end] == '.')) {
      return true;
    }
  }
  return false;
}

// Released after its last use, within a function, in the order of its lines (at -O0 the
// lines of the normal path, cleanups after them): nothing an objc::String holds is used
// once that String has ended, and nothing is used after objc::release of it.
void check_use_after_release(const Module& module) {
  static const std::regex LOAD(R"(^\s*(%[\w.]+) = load [^,]+, ptr (%[\w.]+))");
  for (const Function& f : module.functions) {
    std::map<std::string, std::size_t> ended;     // String's memory -> its first destructor
    std::map<std::string, std::size_t> released;  // local -> the first release of its value
    std::vector<std::pair<std::size_t, std::smatch>> loads;
    for (std::size_t i = 0; i < f.body.size(); ++i) {
      std::smatch m;
      if (std::regex_search(f.body[i], m, LOAD)) loads.push_back({i, m});
      const std::optional<Call> call = read_call(f.body[i]);
      if (!call || call->arguments.empty()) continue;
      const std::string first = read_operand(call->arguments[0]).value;
      if (is_string_destructor(call->callee)) ended.insert({first, i});
      if (is_release_call(f, *call)) {
        if (const auto from = f.loaded_from.find(first); from != f.loaded_from.end()) {
          released.insert({from->second, i});
        }
      }
    }
    // The values that stand for one object: it, and each load of a local it is stored in.
    const auto used_after = [&f, &loads](const std::string& value, std::size_t after) {
      std::vector<std::string> names = {value};
      for (const auto& [pointer, values] : f.stored) {
        if (std::find(values.begin(), values.end(), value) == values.end()) continue;
        for (const auto& [line, m] : loads) {
          if (m[2] == pointer) names.push_back(m[1]);
        }
      }
      for (std::size_t i = after + 1; i < f.body.size(); ++i) {
        for (const std::string& n : names) {
          if (uses(f.body[i], n)) return true;
        }
      }
      return false;
    };
    for (std::size_t i = 0; i < f.body.size(); ++i) {
      const std::optional<Call> call = read_call(f.body[i]);
      if (!call || call->result.empty() || call->arguments.size() != 1 ||
          !is_string_get(call->callee)) {
        continue;
      }
      const auto end = ended.find(read_operand(call->arguments[0]).value);
      if (end != ended.end() && end->second > i && used_after(call->result, end->second)) {
        fault(module,
              "an NSString of an objc::String is used after the String ends and "
              "releases it, in " +
                  f.name);
      }
    }
    for (const auto& [line, m] : loads) {
      const auto release = released.find(m[2]);
      if (release != released.end() && line > release->second) {
        fault(module, "an object is used after its release, in " + f.name);
      }
    }
  }
}

// Classes looked up by name, and what the module imports of the runtime and frameworks.
void check_classes_and_imports(const Module& module, const std::set<std::string>& exported,
                               const std::set<std::string>& declared,
                               const std::string& header_name, Counts& counts) {
  for (const Function& f : module.functions) {
    for (const Call& call : f.calls) {
      if (call.callee != "objc_getClass") continue;
      ++counts.classes;
      const std::optional<std::string> name =
          call.arguments.size() == 1 ? string_operand(module, call.arguments[0]) : std::nullopt;
      if (!name) {
        fault(module, "looks a class up by a name that cannot be told, in " + f.name);
      } else if (!exported.count("OBJC_CLASS_$_" + *name) && !reexported_classes.count(*name)) {
        fault(module, "looks up the class " + *name + ", which macOS does not export");
      }
    }
  }
  for (const std::string& name : module.imports) {
    if (exported.count(name) && !declared.count(name)) {
      fault(module, "imports " + name + ", which " + header_name + " does not declare");
    }
  }
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool part = !args.empty() && args.front() == "--part";
  if (part) args.erase(args.begin());
  const auto separator = std::find(args.begin(), args.end(), "--");
  if (args.size() < 7 || separator == args.end() || separator + 1 == args.end() ||
      separator - args.begin() < 6) {
    std::fputs(
        "usage: shim_apple_check [--part] <arch> <table> <runtime header> <export lists> "
        "<IR folder> <compiler> <arguments>... -- <source>...\n",
        stderr);
    return 2;
  }
  target_arch = args[0];
  arm64_target = target_arch == "arm64";
  std::optional<std::map<std::string, Entry>> table = read_table(args[1].c_str());
  const std::optional<std::set<std::string>> declared = read_declared(args[2].c_str());
  if (!table || !declared) return 2;
  std::set<std::string> exported;  // what the runtime and the frameworks export
  for (const char* list : {"libobjc.A.dylib.txt", "Foundation.txt", "AppKit.txt"}) {
    if (!read_exports(args[3] + "/" + list, exported)) {
      std::fprintf(stderr, "no export list %s/%s\n", args[3].c_str(), list);
      return 2;
    }
  }
  const std::string header_name = base_name(args[2]);
  const std::string ir_folder = args[4];
  const std::vector<std::string> compiler(args.begin() + 5, separator);

  Counts counts;
  for (auto source = separator + 1; source != args.end(); ++source) {
    std::string stem = base_name(*source);
    stem = stem.substr(0, stem.find_last_of('.'));
    const std::string ir = ir_folder + "/" + stem + ".ll";
    if (!compile_to_ir(compiler, *source, ir)) {
      std::printf("%s: %s could not be compiled\n", target_arch.c_str(), source->c_str());
      return 1;
    }
    std::ifstream in(ir);
    const Module module = read_module(in, base_name(*source));
    const Analysis analysis(module, *table);
    check_references(module, exported);
    check_sends(module, analysis, *table, counts);
    check_methods(module, analysis, *table, counts);
    check_ownership(module, analysis);
    check_use_after_release(module);
    check_classes_and_imports(module, exported, *declared, header_name, counts);
  }
  if (!part) {
    for (const auto& [selector, entry] : *table) {
      if (!entry.used) {
        faults.push_back(target_arch + ": " + selector +
                         " is in the table but neither sent nor implemented");
      }
    }
    if (counts.sends == 0) faults.push_back(target_arch + ": the IR holds no message send");
  }
  for (const std::string& f : faults) std::printf("%s\n", f.c_str());
  if (!faults.empty()) return 1;
  std::printf(
      "%s: every message send and delegate method matches the table (%d sends, %d methods, "
      "%d classes looked up, %d sources)\n",
      target_arch.c_str(), counts.sends, counts.methods, counts.classes,
      static_cast<int>(args.end() - separator - 1));
  return 0;
}
