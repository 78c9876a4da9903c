// The functions of symbols.txt, each a jump through its slot. An empty slot
// leads to `vesk_lazy_entry`, which keeps the caller's argument registers,
// has the slot filled from the library (opened once, on the first call into
// it) and jumps on as if the caller had called the library itself: the stack
// and every argument are as they were, so any signature passes through.
// Only x86-64 (System V) is written here.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Symbol {
  uint16_t lib;   // index in kLibraries
  uint16_t name;  // offset of the name in kNames
};

#include "lazyload_gen.inc"

constexpr size_t kLibs = std::size(kLibraries);

[[noreturn]] void die(const char* what, const char* name) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "%s %s：%s\n", what, name, why ? why : "");
  std::abort();
}

void* library(uint16_t lib) {
  static void* handles[kLibs];
  static std::once_flag once[kLibs];
  std::call_once(once[lib], [lib] {
    handles[lib] = ::dlopen(kLibraries[lib], RTLD_NOW | RTLD_LOCAL);
    if (!handles[lib]) die("无法加载", kLibraries[lib]);
  });
  return handles[lib];
}

}  // namespace

extern "C" {

// Read by the stubs without a lock: a slot only ever goes from empty to the
// function's address, and an 8-byte aligned load never tears.
[[gnu::visibility("hidden")]] void* vesk_lazy_slots[std::size(kSymbols)];

// The address of function `i`, looked up at its first call. Two threads
// racing here store the same address.
[[gnu::visibility("hidden")]] void* vesk_lazy_resolve(uint32_t i) {
  const Symbol& s = kSymbols[i];
  void* f = ::dlsym(library(s.lib), kNames + s.name);
  if (!f) die(kLibraries[s.lib], kNames + s.name);
  std::atomic_ref<void*>(vesk_lazy_slots[i]).store(f, std::memory_order_release);
  return f;
}

}  // extern "C"

// At entry %r11 holds the function's index and %rsp is 8 past a 16-byte
// boundary (the caller's return address). The six integer argument
// registers, %rax (the vector count of a variadic call) and %xmm0-7 are kept
// across the lookup; 7 pushes and 128 bytes leave %rsp aligned for the call.
asm(R"asm(
  .pushsection .text
  .p2align 4
  .type vesk_lazy_entry, @function
vesk_lazy_entry:
  .cfi_startproc
  pushq %rdi
  .cfi_adjust_cfa_offset 8
  pushq %rsi
  .cfi_adjust_cfa_offset 8
  pushq %rdx
  .cfi_adjust_cfa_offset 8
  pushq %rcx
  .cfi_adjust_cfa_offset 8
  pushq %r8
  .cfi_adjust_cfa_offset 8
  pushq %r9
  .cfi_adjust_cfa_offset 8
  pushq %rax
  .cfi_adjust_cfa_offset 8
  subq $128, %rsp
  .cfi_adjust_cfa_offset 128
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movl %r11d, %edi
  call vesk_lazy_resolve
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  .cfi_adjust_cfa_offset -128
  popq %rax
  .cfi_adjust_cfa_offset -8
  popq %r9
  .cfi_adjust_cfa_offset -8
  popq %r8
  .cfi_adjust_cfa_offset -8
  popq %rcx
  .cfi_adjust_cfa_offset -8
  popq %rdx
  .cfi_adjust_cfa_offset -8
  popq %rsi
  .cfi_adjust_cfa_offset -8
  popq %rdi
  .cfi_adjust_cfa_offset -8
  jmpq *%r11
  .cfi_endproc
  .size vesk_lazy_entry, .-vesk_lazy_entry
)asm"
#include "lazyload_stubs.inc"
    "  .popsection\n");
