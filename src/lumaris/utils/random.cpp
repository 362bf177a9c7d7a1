#include <lumaris/utils/random.h>

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace utils {

namespace {

// The kernel's vgetrandom(2) entry, and the parameters it reports for its per-thread state
// (struct vgetrandom_opaque_params).
using VgetrandomFn = ssize_t (*)(void* buffer, std::size_t size, unsigned int flags, void* state,
                                 std::size_t stateSize);
struct StateParams {
  std::uint32_t stateSize;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};

// A function of the vDSO by name, from its dynamic symbol table; nullptr when there is none.
void* vdsoFunction(const char* name) {
  const auto base = static_cast<std::uintptr_t>(getauxval(AT_SYSINFO_EHDR));
  if (base == 0) return nullptr;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
  std::uintptr_t bias = 0;
  bool loaded = false;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < header->e_phnum; ++i) {
    const ElfW(Phdr)& s = segments[i];
    if (s.p_type == PT_LOAD && !loaded) {
      bias = base + s.p_offset - s.p_vaddr;
      loaded = true;
    } else if (s.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + s.p_offset);
    }
  }
  if (!loaded || dynamic == nullptr) return nullptr;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Word)* hash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(bias + d->d_un.d_ptr);
    if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(bias + d->d_un.d_ptr);
    if (d->d_tag == DT_HASH) hash = reinterpret_cast<const ElfW(Word)*>(bias + d->d_un.d_ptr);
  }
  if (symbols == nullptr || names == nullptr || hash == nullptr) return nullptr;
  const ElfW(Word) count = hash[1];  // the hash table's chain count is the number of symbols
  for (ElfW(Word) i = 0; i < count; ++i) {
    const ElfW(Sym)& sym = symbols[i];
    if ((sym.st_info & 0xf) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
    if (std::strcmp(names + sym.st_name, name) == 0)
      return reinterpret_cast<void*>(bias + sym.st_value);
  }
  return nullptr;
}

struct Vdso {
  VgetrandomFn fn = nullptr;
  StateParams params{};
};

const Vdso& vdso() {
  static const Vdso v = [] {
    Vdso found;
    auto fn = reinterpret_cast<VgetrandomFn>(vdsoFunction("__vdso_getrandom"));
    const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    // Asked with a state size of all ones, the function describes the state it needs.
    if (fn != nullptr && fn(nullptr, 0, 0, &found.params, ~std::size_t{0}) == 0 &&
        found.params.stateSize > 0 && found.params.stateSize <= page) {
      found.fn = fn;
    }
    return found;
  }();
  return v;
}

// This thread's state for the vDSO, in a page of its own mapped as the kernel asks.
class ThreadState {
 public:
  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() {
    if (state_ != nullptr) munmap(state_, size_);
  }

  // nullptr when the state cannot be mapped; the system call serves then.
  void* get(const StateParams& params) {
    if (state_ == nullptr && !failed_) {
      size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      void* p = mmap(nullptr,
                     size_,
                     static_cast<int>(params.mmapProt),
                     static_cast<int>(params.mmapFlags),
                     -1,
                     0);
      if (p == MAP_FAILED) failed_ = true;
      else state_ = p;
    }
    return state_;
  }

 private:
  void* state_ = nullptr;
  std::size_t size_ = 0;
  bool failed_ = false;
};

thread_local ThreadState threadState;

}  // namespace

ssize_t SecureRandom(void* buffer, std::size_t size, unsigned int flags) {
  const Vdso& v = vdso();
  if (v.fn != nullptr) {
    if (void* state = threadState.get(v.params)) {
      // Like the raw system call, the vDSO reports a failure as a negative errno.
      ssize_t n = v.fn(buffer, size, flags, state, v.params.stateSize);
      if (n >= 0) return n;
      errno = static_cast<int>(-n);
      return -1;
    }
  }
  return ::getrandom(buffer, size, flags);
}

bool SecureRandomInVdso() { return vdso().fn != nullptr; }

}  // namespace utils
