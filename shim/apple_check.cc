// shim_apple_check: compiles the shim's Apple path to LLVM IR with clang and proves from
// the IR that every Objective-C message send and every method the layer gives a class
// has the types that a checked-in table, written from Apple's documentation, says:
//
//   shim_apple_check <target> <table> <runtime header> <IR file> <clang> <arguments>...
//
// runs `<clang> <arguments>... -target <target> -S -emit-llvm -O0 -o <IR file>`, then
// checks that every call of objc_msgSend goes through a non-variadic function type whose
// result and arguments match the table's entry for the selector that the send names (BOOL
// is `i1 zeroext` on arm64 and `i8 signext` on x86-64), that each method given to
// class_addMethod is a function of the types its encoding says and that the encoding is
// the table's, and that every runtime function the object imports is one the runtime
// header declares. At -O0 each `objc::send<N, R, A...>` is a function of its own that
// calls `objc::sel<N>()`, which passes the selector's name to sel_registerName, so each
// send is tied to its selector. Prints one line per fault and exits 1, or one line that
// says all matched.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

struct Entry {  // one line of the table
  std::string result;
  std::vector<std::string> arguments;
  bool used = false;
};

struct Value {  // one typed value of the IR: a parameter, an argument or a result
  std::string type;
  bool zeroext = false, signext = false;
  std::string value;  // the operand text; empty for a result
};

struct Function {  // one definition of the IR
  std::string name;
  Value result;
  std::vector<Value> parameters;
  std::vector<std::string> body;
};

struct Target {
  std::string name;
  bool arm64 = false;
};

std::vector<std::string> FAULTS;

void fault(const Target& target, const std::string& what) {
  FAULTS.push_back(target.name + ": " + what);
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

// "<type> <attributes>... <operand>", as in a parameter or an argument list.
Value read_operand(const std::string& text) {
  const std::vector<std::string> tokens = split(text, ' ');
  Value v;
  if (tokens.empty()) return v;
  v.type = tokens.front();
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i] == "zeroext") v.zeroext = true;
    if (tokens[i] == "signext") v.signext = true;
  }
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
  for (const std::string& t : tokens) {
    if (t == "zeroext") v.zeroext = true;
    if (t == "signext") v.signext = true;
  }
  return v;
}

std::string describe(const Value& v) {
  return v.type + (v.zeroext ? " zeroext" : "") + (v.signext ? " signext" : "");
}

bool is_struct_pointer(const std::string& type, std::string_view name) {
  return type == "%\"struct.objc::" + std::string(name) + "\"*" ||
         type == "%struct.objc::" + std::string(name) + "*";
}

// What a table type is in the IR of `target`, for messages.
std::string expected(const std::string& kind, const Target& target) {
  if (kind == "void") return "void";
  if (kind == "id") return "a pointer to objc_object";
  if (kind == "Class") return "a pointer to objc_class";
  if (kind == "SEL") return "a pointer to objc_selector";
  if (kind == "pointer") return "a C pointer";
  if (kind == "NSUInteger" || kind == "NSInteger") return "i64";
  if (kind == "BOOL") return target.arm64 ? "i1 zeroext" : "i8 signext";
  if (kind == "signed char") return "i8 signext";
  if (kind == "unsigned char") return "i8 zeroext";
  if (kind == "bool") return "i1 zeroext";
  return "an unknown type";
}

bool matches(const std::string& kind, const Value& v, const Target& target) {
  const bool opaque = v.type == "ptr";
  const bool objects = is_struct_pointer(v.type, "objc_object") ||
                       is_struct_pointer(v.type, "objc_class") ||
                       is_struct_pointer(v.type, "objc_selector");
  const bool ext = v.zeroext || v.signext;
  if (kind == "void") return v.type == "void";
  if (kind == "id") return opaque || is_struct_pointer(v.type, "objc_object");
  if (kind == "Class") return opaque || is_struct_pointer(v.type, "objc_class");
  if (kind == "SEL") return opaque || is_struct_pointer(v.type, "objc_selector");
  if (kind == "pointer") return opaque || (v.type.ends_with("*") && !objects);
  if (kind == "NSUInteger" || kind == "NSInteger") return v.type == "i64" && !ext;
  if (kind == "BOOL") return matches(target.arm64 ? "bool" : "signed char", v, target);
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
std::string encoding_of(const Entry& entry, const Target& target) {
  const auto one = [&target](const std::string& kind) -> std::string {
    if (kind == "void") return "v";
    if (kind == "id") return "@";
    if (kind == "Class") return "#";
    if (kind == "SEL") return ":";
    if (kind == "NSUInteger") return "Q";
    if (kind == "NSInteger") return "q";
    if (kind == "BOOL") return target.arm64 ? "B" : "c";
    return "?";
  };
  std::string text = one(entry.result) + "@:";
  for (const std::string& a : entry.arguments) text += one(a);
  return text;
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
    std::string selector, word;
    Entry entry;
    words >> selector >> entry.result;
    while (words >> word) entry.arguments.push_back(word);
    bool known = KINDS.count(entry.result) > 0;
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

bool compile(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

struct Module {
  std::map<std::string, std::string> strings;  // constant global -> its C string
  std::vector<Function> functions;
  std::set<std::string> imports;
  std::vector<std::string> stray_uses;  // lines that use objc_msgSend other than by a call
};

Module read_module(std::istream& in) {
  static const std::regex STRING(R"re(^@([\w.$]+) = .*c"((?:[^"\\]|\\[0-9A-Fa-f]{2})*)")re");
  static const std::regex DEFINE(R"(^define (.*?)@([\w.$]+)\((.*)\).*\{$)");
  static const std::regex DECLARE(R"(^declare .*?@([\w.$]+)\()");
  Module module;
  std::string line;
  Function* current = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (current != nullptr) {
      if (line == "}") {
        current = nullptr;
      } else {
        current->body.push_back(line);
      }
    } else if (std::regex_search(line, m, STRING)) {
      module.strings[m[1]] = decode(m[2].str());
    } else if (std::regex_search(line, m, DEFINE)) {
      Function f;
      f.name = m[2];
      f.result = read_result(m[1]);
      for (const std::string& p : split(m[3].str(), ',')) f.parameters.push_back(read_operand(p));
      module.functions.push_back(f);
      current = &module.functions.back();
    } else if (std::regex_search(line, m, DECLARE)) {
      module.imports.insert(m[1]);
    }
  }
  return module;
}

// One call in a function's body: the text before the callee, the callee's expression and
// name, and the arguments.
struct Call {
  std::string result;  // the SSA name the call defines, or empty
  std::string before, callee_text, callee;
  std::vector<std::string> arguments;
};

std::optional<Call> read_call(const std::string& line) {
  static const std::regex CALL(
      R"(^\s*(?:(%[\w.]+) = )?(?:tail |musttail |notail )?(?:call|invoke) )");
  std::smatch m;
  if (!std::regex_search(line, m, CALL)) return std::nullopt;
  Call call;
  call.result = m[1];
  const std::size_t start = static_cast<std::size_t>(m.length(0));
  std::size_t callee_at = line.find("bitcast (", start);
  const std::size_t at = line.find('@', start);
  std::size_t arguments_at;
  if (callee_at != std::string::npos && callee_at < at) {
    const std::size_t end = closing(line, callee_at + 8);
    if (end == std::string::npos) return std::nullopt;
    call.callee_text = line.substr(callee_at, end + 1 - callee_at);
    arguments_at = end + 1;
  } else {
    if (at == std::string::npos) return std::nullopt;
    callee_at = at;
    arguments_at = line.find('(', at);
    if (arguments_at == std::string::npos) return std::nullopt;
    call.callee_text = line.substr(at, arguments_at - at);
  }
  call.before = line.substr(start, callee_at - start);
  static const std::regex NAME(R"(@([\w.$]+))");
  if (std::smatch n; std::regex_search(call.callee_text, n, NAME)) call.callee = n[1];
  const std::size_t end = closing(line, arguments_at);
  if (end == std::string::npos) return std::nullopt;
  call.arguments =
      split(std::string_view(line).substr(arguments_at + 1, end - arguments_at - 1), ',');
  return call;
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

void check(const Target& target, const Module& module, std::map<std::string, Entry>& table,
           const std::set<std::string>& declared, const std::string& header_name, int& sends,
           int& methods) {
  // The selector each function registers itself.
  std::map<std::string, std::string> registers;
  for (const Function& f : module.functions) {
    for (const std::string& line : f.body) {
      const std::optional<Call> call = read_call(line);
      if (!call || call->callee != "sel_registerName" || call->arguments.size() != 1) continue;
      if (const std::optional<std::string> name = string_operand(module, call->arguments[0])) {
        registers[f.name] = *name;
      }
    }
  }

  std::map<std::string, const Function*> by_name;
  for (const Function& f : module.functions) by_name[f.name] = &f;

  for (const Function& f : module.functions) {
    std::map<std::string, std::string> selector_of;  // SSA name -> selector it holds
    std::set<std::string> selectors_called;
    std::vector<Call> msg_sends, added_methods;
    for (const std::string& line : f.body) {
      const std::optional<Call> call = read_call(line);
      if (!call) {
        if (line.find("@objc_msgSend") != std::string::npos) {
          fault(target, "objc_msgSend is used other than by a call in " + f.name);
        }
        continue;
      }
      if (const auto r = registers.find(call->callee); r != registers.end()) {
        selectors_called.insert(r->second);
        if (!call->result.empty()) selector_of[call->result] = r->second;
      }
      if (call->callee == "objc_msgSend") msg_sends.push_back(*call);
      if (call->callee == "class_addMethod") added_methods.push_back(*call);
      for (const std::string& a : call->arguments) {
        if (a.find("@objc_msgSend") != std::string::npos) {
          fault(target, "objc_msgSend is passed as a value in " + f.name);
        }
      }
    }

    for (const Call& call : msg_sends) {
      ++sends;
      if (call.callee_text.find("...") != std::string::npos ||
          call.before.find("...") != std::string::npos) {
        fault(target, "objc_msgSend is called through a variadic function type in " + f.name);
        continue;
      }
      if (selectors_called.size() != 1) {
        fault(target, "a call of objc_msgSend in " + f.name + " whose selector cannot be told");
        continue;
      }
      const std::string& selector = *selectors_called.begin();
      const auto entry = table.find(selector);
      if (entry == table.end()) {
        fault(target, selector + " is sent but is not in the table");
        continue;
      }
      entry->second.used = true;
      const Value result = read_result(call.before);
      if (!matches(entry->second.result, result, target)) {
        fault(target, selector + " returns " + describe(result) + ", where the table has " +
                          entry->second.result + " (" + expected(entry->second.result, target) +
                          ")");
      }
      const std::size_t count = entry->second.arguments.size();
      if (call.arguments.size() != count + 2) {
        fault(target, selector + " is sent with " + std::to_string(call.arguments.size()) +
                          " operands, where the table has the receiver, the selector and " +
                          std::to_string(count));
        continue;
      }
      if (!matches("id", read_operand(call.arguments[0]), target) ||
          !matches("SEL", read_operand(call.arguments[1]), target)) {
        fault(target, selector + " is not sent with an object and a selector first");
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Value v = read_operand(call.arguments[i + 2]);
        const std::string& kind = entry->second.arguments[i];
        if (!matches(kind, v, target)) {
          fault(target, selector + " sends " + describe(v) + " as argument " +
                            std::to_string(i + 1) + ", where the table has " + kind + " (" +
                            expected(kind, target) + ")");
        }
      }
    }

    for (const Call& call : added_methods) {
      ++methods;
      if (call.arguments.size() != 4) {
        fault(target, "class_addMethod in " + f.name + " has not four arguments");
        continue;
      }
      const auto selector = selector_of.find(read_operand(call.arguments[1]).value);
      const std::optional<std::string> types = string_operand(module, call.arguments[3]);
      static const std::regex HANDLER(R"(@([\w.$]+))");  // a cast of it, or it alone
      std::smatch h;
      if (selector == selector_of.end() || !types ||
          !std::regex_search(call.arguments[2], h, HANDLER) || !by_name.count(h[1])) {
        fault(target, "class_addMethod in " + f.name +
                          " whose selector, function or encoding cannot be told");
        continue;
      }
      const auto entry = table.find(selector->second);
      if (entry == table.end()) {
        fault(target, selector->second + " is implemented but is not in the table");
        continue;
      }
      entry->second.used = true;
      const std::string want = encoding_of(entry->second, target);
      if (*types != want) {
        fault(target, selector->second + " is given the encoding \"" + *types +
                          "\", where the table's types encode as \"" + want + "\"");
      }
      // The function against the encoding it is given, one character a type.
      const Function& handler = *by_name.at(h[1]);
      std::vector<const Value*> values = {&handler.result};
      for (const Value& p : handler.parameters) values.push_back(&p);
      if (values.size() != types->size()) {
        fault(target, selector->second + " is carried out by a function of " +
                          std::to_string(handler.parameters.size()) +
                          " parameters, where its encoding \"" + *types + "\" has " +
                          std::to_string(types->size() - 1));
        continue;
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::optional<std::string> kind = encoded_kind((*types)[i]);
        if (kind && matches(*kind, *values[i], target)) continue;
        const std::string what =
            i == 0 ? "returns " + describe(*values[i])
                   : "takes " + describe(*values[i]) + " as parameter " + std::to_string(i);
        fault(target, selector->second + " is carried out by a function that " + what +
                          ", where its encoding \"" + *types + "\" has " +
                          (kind ? expected(*kind, target) : "a type the check does not know"));
      }
    }
  }

  static const std::regex RUNTIME(
      R"(^(objc_|sel_|class_|object_|method_|ivar_|protocol_|property_|imp_|NS|CF|_objc|_NS|_CF|OBJC_))");
  for (const std::string& name : module.imports) {
    if (std::regex_search(name, RUNTIME) && !declared.count(name)) {
      fault(target, "imports " + name + ", which " + header_name + " does not declare");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs(
        "usage: shim_apple_check <target> <table> <runtime header> <IR file> <clang> "
        "<arguments>...\n",
        stderr);
    return 2;
  }
  Target target{argv[1], std::string_view(argv[1]).starts_with("arm64")};
  std::optional<std::map<std::string, Entry>> table = read_table(argv[2]);
  const std::optional<std::set<std::string>> declared = read_declared(argv[3]);
  if (!table || !declared) return 2;
  std::string header_name = argv[3];
  header_name = header_name.substr(header_name.find_last_of('/') + 1);

  std::vector<std::string> command(argv + 5, argv + argc);
  for (const char* a : {"-target", static_cast<const char*>(argv[1]), "-S", "-emit-llvm", "-O0",
                        "-o", static_cast<const char*>(argv[4])}) {
    command.push_back(a);
  }
  if (!compile(command)) {
    std::printf("%s: clang could not compile the Apple path\n", argv[1]);
    return 1;
  }
  std::ifstream ir(argv[4]);
  const Module module = read_module(ir);

  int sends = 0, methods = 0;
  check(target, module, *table, *declared, header_name, sends, methods);
  for (const auto& [selector, entry] : *table) {
    if (!entry.used) fault(target, selector + " is in the table but neither sent nor implemented");
  }
  if (sends == 0) fault(target, "the IR holds no message send");
  for (const std::string& f : FAULTS) std::printf("%s\n", f.c_str());
  if (!FAULTS.empty()) return 1;
  std::printf(
      "%s: every message send and delegate method matches the table (%d sends, %d methods)\n",
      argv[1], sends, methods);
  return 0;
}
