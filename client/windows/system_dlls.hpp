#pragma once

#ifdef _WIN32

// The system DLLs the .exe uses that are not KnownDLLs (bcrypt, crypt32, cryptnet,
// iphlpapi, mswsock: CMakeLists.txt lists them) are delay-loaded, so that Windows does not
// look for them, at start-up, in the .exe's own folder first: a file of the same name in
// a Downloads folder would run as the player.
// Call this as the very first thing in main, before anything of theirs is used: from then
// on they, and every DLL loaded later, come from the system folder alone.
void load_dlls_from_system_folder();

#endif
