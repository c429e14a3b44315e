// A pre-memory module for the bench: finds the services through the IDT, installs and locates
// a PPI, builds and walks HOBs, and reports status codes, as a platform module would.
#include "emu/pei/testmodule/TestModule.h"

#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"

// The test expects this GUID as the caller id on both status codes, and the file lookup below
// compares against it.
FW_PREMEM_CALLER_ID(PEI_TEST_MODULE_FILE_GUID);

namespace {

PEI_TEST_MODULE_PPI gPpi = {PEI_TEST_MODULE_MAGIC};

// Each check bumps step through the comma operator before it tests, so the returned code names the
// check that failed: the first gives PeiTestModuleStep(1), which encodes 0x101. Adding a check in
// the middle renumbers those after it.
EFI_STATUS Run(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  UINTN step = 0;
  // The test migrates the bench before the call, so a pointer to the old table would not match
  // here.
  if (++step, ServicesTableFromIdt() != PeiServices) return PeiTestModuleStep(step);

  EFI_FV_FILE_INFO info;
  if (++step, FfsFileInfoGet(FileHandle, &info) != EFI_SUCCESS || !(info.FileName == gPreMemCallerId))
    return PeiTestModuleStep(step);

  // The descriptor comes from the pool because the test still reads it through the bench after
  // this function has returned.
  auto* descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(PeiPoolAllocateZeroed(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (++step, descriptor == nullptr) return PeiTestModuleStep(step);
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = const_cast<EFI_GUID*>(&PEI_TEST_MODULE_PPI_GUID);
  descriptor->Ppi = &gPpi;
  if (++step, PpiInstall(descriptor) != EFI_SUCCESS) return PeiTestModuleStep(step);

  PEI_TEST_MODULE_PPI* found = nullptr;
  if (++step, PpiLocate(0, &found) != EFI_SUCCESS || found != &gPpi) return PeiTestModuleStep(step);
  // Only one instance is installed, so index 1 must fail and must leave found as the previous call
  // set it.
  if (++step, PpiLocate(1, &found) != EFI_NOT_FOUND || found != &gPpi) return PeiTestModuleStep(step);

  // The size counts the closing NUL (24 characters plus 1), which lets the test read the data as a
  // C string.
  if (++step, GuidHobBuildWithData(&PEI_TEST_MODULE_HOB_GUID, PEI_TEST_MODULE_HOB_DATA,
                                   sizeof(PEI_TEST_MODULE_HOB_DATA)) == nullptr)
    return PeiTestModuleStep(step);
  if (++step, MemoryAllocationHobBuild(0x100000, 0x2000, EfiBootServicesData) == nullptr) return PeiTestModuleStep(step);
  if (++step, ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY,
                                         EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                             EFI_RESOURCE_ATTRIBUTE_TESTED,
                                         0, 0xA0000) == nullptr)
    return PeiTestModuleStep(step);

  EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&PEI_TEST_MODULE_HOB_GUID);
  // The payload starts right behind the GUID HOB header, hence hob + 1.
  if (++step, hob == nullptr || MemCompare(hob + 1, PEI_TEST_MODULE_HOB_DATA, sizeof(PEI_TEST_MODULE_HOB_DATA)) != 0)
    return PeiTestModuleStep(step);
  auto* resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(HobFirstOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
  if (++step, resource == nullptr || resource->ResourceLength != 0xA0000) return PeiTestModuleStep(step);

  if (++step, PeiStatusCodeReport(EFI_PROGRESS_CODE, PEI_TEST_MODULE_PROGRESS) != EFI_SUCCESS)
    return PeiTestModuleStep(step);
  if (++step, PeiStatusCodeReport(PEI_TEST_MODULE_ERROR_TYPE, PEI_TEST_MODULE_ERROR) != EFI_SUCCESS)
    return PeiTestModuleStep(step);
  // This type must be turned away before it reaches the bench, whose log the test expects to hold
  // exactly two records.
  if (++step, PeiStatusCodeReport(PEI_TEST_MODULE_REFUSED_TYPE, PEI_TEST_MODULE_ERROR) != EFI_UNSUPPORTED)
    return PeiTestModuleStep(step);
  return EFI_SUCCESS;
}

}  // namespace

// The test finds this entry by the name efi_main with dlsym.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  return Run(FileHandle, PeiServices);
}
