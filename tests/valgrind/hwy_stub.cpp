// Stand-in for libhwy.so.1, used only under valgrind on processors without RDTSCP.
// libavcodec loads the JPEG XL library, which loads libhwy, whose start-up code runs
// RDTSCP when valgrind's simulated processor claims it; valgrind cannot run it where the
// real processor lacks it, and the process dies before main. The tool never decodes
// JPEG XL, so these entry points only have to exist: nothing here is called on its runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace hwy {

using AllocPtr = void* (*)(void*, size_t);
using FreePtr = void (*)(void*, void*);

void* AllocateAlignedBytes(size_t n, AllocPtr, void*) { return aligned_alloc(128, (n + 127) / 128 * 128); }
void FreeAlignedBytes(const void* p, FreePtr, void*) { free(const_cast<void*>(p)); }

struct AlignedDeleter {
  static void DeleteAlignedArray(void* p, FreePtr, void*, void (*)(void*, size_t));
};
void AlignedDeleter::DeleteAlignedArray(void* p, FreePtr, void*, void (*)(void*, size_t)) { free(p); }

uint32_t SupportedTargets() { return 0x20000000u; }  // the scalar target only

struct ChosenTarget;
ChosenTarget& GetChosenTarget() { abort(); }

}  // namespace hwy
