#pragma once
// Included once by each test binary that runs Qt WebEngine in its own
// process. WebEngine frees some of its objects with the size of a base class
// (new-delete-type-mismatch inside libQt6WebEngineCore); under AddressSanitizer
// that one check is off for such a process, every other check stays on.

#ifdef CVD_SANITIZED
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif
