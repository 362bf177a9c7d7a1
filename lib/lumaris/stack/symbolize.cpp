// Symbolization in process: the functions, files and lines of code addresses from the debug
// information (libdw), and the stack text made of them.
#include <lumaris/stack/stack.h>

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <lumaris/strings/hex.h>

namespace stack {
namespace {

std::string demangle(const char* symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string result(text);
  std::free(text);
  return result;
}

// Dynamic symbols may carry their version ("__libc_start_main@@GLIBC_2.34").
std::string unversioned(const char* symbol) {
  std::string_view name(symbol);
  return std::string(name.substr(0, name.find('@')));
}

const char* stringAttr(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attr;
  return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// The entry that declares a function: its abstract origin, then its declaration.
Dwarf_Die declaration(Dwarf_Die* die) {
  Dwarf_Die current = *die;
  for (unsigned int link : {DW_AT_abstract_origin, DW_AT_specification}) {
    Dwarf_Attribute attr;
    Dwarf_Die target;
    while (dwarf_attr(&current, link, &attr) != nullptr &&
           dwarf_formref_die(&attr, &target) != nullptr) {
      current = target;
    }
  }
  return current;
}

// The name qualified by the namespaces and classes around the declaration; used when the compiler
// left out the linkage name (functions of internal linkage).
std::string qualifiedName(Dwarf_Die* die) {
  const char* name = stringAttr(die, DW_AT_name);
  if (name == nullptr) return "";
  std::string result = name;
  Dwarf_Die decl = declaration(die);
  Dwarf_Die* scopes = nullptr;
  int count = dwarf_getscopes_die(&decl, &scopes);
  for (int i = 1; i < count; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char* scope = dwarf_diename(&scopes[i]);
    result.insert(0, std::string(scope != nullptr ? scope : "(anonymous namespace)") + "::");
  }
  std::free(scopes);
  return result;
}

// The demangled linkage name of a function entry, following its declaration and abstract origin.
std::string linkageName(Dwarf_Die* die) {
  const char* linkage = stringAttr(die, DW_AT_linkage_name);
  if (linkage == nullptr) linkage = stringAttr(die, DW_AT_MIPS_linkage_name);
  return linkage != nullptr ? demangle(linkage) : "";
}

// A relative compilation directory is one the build remapped (-ffile-prefix-map): the file names
// beside it are then relative to the same root as it is, and joining the two would misname them.
std::string absolutePath(const char* file, const char* compDir) {
  if (file == nullptr) return "";
  if (file[0] == '/' || compDir == nullptr || compDir[0] != '/') return file;
  std::string path(compDir);
  if (path.back() != '/') path += '/';
  return path + file;
}

class Symbolizer {
 public:
  // Frames of pc; the reference stays valid for the life of the process.
  const std::vector<Frame>& frames(std::uintptr_t pc) {
    auto [it, fresh] = frames_.try_emplace(pc);
    if (fresh) it->second = lookUp(pc);
    return it->second;
  }

  const std::optional<Function>& function(std::uintptr_t pc) {
    auto [it, fresh] = functions_.try_emplace(pc);
    if (fresh) it->second = lookUpFunction(pc);
    return it->second;
  }

  // Ends the session with the debug information (its parsed tables are tens of megabytes for
  // this program) unless it is kept; the answers found so far stay, and a later look-up opens
  // what it needs again.
  void release() {
    if (keepers > 0) return;
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    dwfl_ = nullptr;
  }

  std::mutex mutex;
  int keepers = 0;  // live KeepDebugInfo objects

 private:
  void report() {
    if (dwfl_ == nullptr) {
      dwfl_ = dwfl_begin(&callbacks_);
      if (dwfl_ == nullptr) return;
    } else {
      dwfl_report_begin(dwfl_);
    }
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  Dwfl_Module* module(std::uintptr_t pc) {
    if (dwfl_ == nullptr) report();
    if (dwfl_ == nullptr) return nullptr;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
    if (mod == nullptr) {
      // Code loaded after the last report (dlopen): read the mappings again once.
      report();
      mod = dwfl_addrmodule(dwfl_, pc);
    }
    return mod;
  }

  std::vector<Frame> lookUp(std::uintptr_t pc) {
    Dwfl_Module* mod = module(pc);
    if (mod == nullptr) return {};
    std::vector<Frame> result;

    Frame here;
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
      const char* file = dwfl_lineinfo(line, nullptr, &here.line, nullptr, nullptr, nullptr);
      here.file = absolutePath(file, dwfl_line_comp_dir(line));
    }

    bool contained = false;  // the containing function was found in the debug information
    Dwarf_Addr bias = 0;
    if (Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias)) {
      const char* compDir = stringAttr(cu, DW_AT_comp_dir);
      Dwarf_Die* scopes = nullptr;
      int count = dwarf_getscopes(cu, pc - bias, &scopes);
      for (int i = 0; i < count; ++i) {
        Dwarf_Die* scope = &scopes[i];
        int tag = dwarf_tag(scope);
        if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
        Frame frame = here;
        frame.function = linkageName(scope);
        if (tag == DW_TAG_subprogram) {
          // The symbol table spells an internal function with its parameters, as linkage names do.
          if (frame.function.empty()) frame.function = symbolName(mod, pc);
          if (frame.function.empty()) frame.function = qualifiedName(scope);
          result.push_back(std::move(frame));
          contained = true;
          break;
        }
        if (frame.function.empty()) frame.function = qualifiedName(scope);
        result.push_back(std::move(frame));
        // The frame that holds an inlined call stands at the call's own location.
        here = Frame{};
        Dwarf_Attribute attr;
        Dwarf_Word value = 0;
        Dwarf_Files* files = nullptr;
        std::size_t fileCount = 0;
        if (dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attr), &value) == 0 &&
            dwarf_getsrcfiles(cu, &files, &fileCount) == 0 && value < fileCount) {
          here.file = absolutePath(dwarf_filesrc(files, value, nullptr, nullptr), compDir);
        }
        if (dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attr), &value) == 0) {
          here.line = static_cast<int>(value);
        }
      }
      std::free(scopes);
    }

    if (!contained) {
      // Without debug information the symbol table still names the containing function.
      here.function = symbolName(mod, pc);
      if (!here.function.empty()) result.push_back(std::move(here));
    }
    return result;
  }

  static std::string symbolName(Dwfl_Module* mod, std::uintptr_t pc) {
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
    return name != nullptr ? demangle(unversioned(name).c_str()) : "";
  }

  std::optional<Function> lookUpFunction(std::uintptr_t pc) {
    Dwfl_Module* mod = module(pc);
    if (mod == nullptr) return std::nullopt;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
    if (name == nullptr) return std::nullopt;
    return Function{
        demangle(unversioned(name).c_str()), pc - offset, static_cast<std::uintptr_t>(sym.st_size)};
  }

  // Separate debug files come from this machine only, by build id under the debug directories.
  // The library's standard search would also ask a debug-information server named by the
  // environment: a profile request must never start outgoing traffic nor wait on it.
  static int findLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname,
                                Dwarf_Addr base, const char* file, const char* debuglink,
                                GElf_Word crc, char** debuginfoFile) {
    return dwfl_build_id_find_debuginfo(
        mod, userdata, modname, base, file, debuglink, crc, debuginfoFile);
  }

  char* debuginfoPath_ = nullptr;
  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, findLocalDebuginfo, nullptr, &debuginfoPath_};
  Dwfl* dwfl_ = nullptr;
  std::unordered_map<std::uintptr_t, std::vector<Frame>> frames_;
  std::unordered_map<std::uintptr_t, std::optional<Function>> functions_;
};

// Process-wide and never freed: stacks may be formatted until the very end of the process.
Symbolizer& symbolizer() {
  static Symbolizer* instance = new Symbolizer;
  return *instance;
}

void appendFrame(std::string& out, const Frame& frame, std::uintptr_t pc) {
  if (!out.empty()) out += '\n';
  if (frame.function.empty()) {
    strings::AppendHexAddress(out, pc);
  } else {
    out += frame.function;
  }
  out += "\n\t";
  out += frame.file.empty() ? "??" : frame.file;
  out += ':';
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, frame.line).ptr;
  out.append(digits, end);
}

}  // namespace

std::vector<Frame> Symbolize(std::uintptr_t pc) {
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mutex);
  return s.frames(pc);
}

std::optional<Function> FunctionAt(std::uintptr_t pc) {
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mutex);
  return s.function(pc);
}

std::string Format(std::span<const std::uintptr_t> returnAddresses) {
  std::string out;
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mutex);
  for (std::uintptr_t address : returnAddresses) {
    std::uintptr_t pc = address - 1;
    const std::vector<Frame>& frames = s.frames(pc);
    if (frames.empty()) appendFrame(out, Frame{}, pc);
    for (const Frame& frame : frames) appendFrame(out, frame, pc);
  }
  s.release();
  return out;
}

KeepDebugInfo::KeepDebugInfo() {
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mutex);
  ++s.keepers;
}

KeepDebugInfo::~KeepDebugInfo() {
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mutex);
  --s.keepers;
  s.release();
}

[[gnu::noinline]] std::string Current(int skip) {
  std::uintptr_t buffer[128];
  int own = skip < 0 ? 1 : skip + 1;
  std::size_t count = Capture(buffer, own);
  if (count < std::size(buffer)) return Format(std::span(buffer, count));
  std::vector<std::uintptr_t> all = Capture(own);
  return Format(all);
}

}  // namespace stack
