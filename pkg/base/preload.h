// The libraries a program loads on first use, loaded ahead: a changing command calls
// preloadLibraries() before it changes anything, so that a library that cannot be loaded ends it
// before its first change, not half-way. The program's entry registers what loads them (a
// program that links its libraries at the start registers nothing, and the call does nothing).
//
//   setLibraryPreload(&loadEveryLibrary);   // once, before main or at its start
//   preloadLibraries();                     // before the lock, the remounts, the first write
#pragma once

namespace vt {

// Loads every library or ends the program; it must not return without them.
using LibraryPreload = void (*)();
void setLibraryPreload(LibraryPreload preload);
void preloadLibraries();

}  // namespace vt
