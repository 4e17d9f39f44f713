// exe_folder.h - the executable's folder and the path helpers built on it.
//
// Files the program reads lie in its own folder. Each helper returns a new string; an empty
// string means "unknown" (a failed or truncated system call), never a guess.
#pragma once

#include <windows.h>

#include <string>

// The module's full file name, read into a buffer of MAX_PATH characters; empty on failure and
// when the name does not fit (a cut path would name a different folder).
std::wstring GetModulePath(HMODULE hModule);
// The path up to and including its last backslash, or, with none, its last slash; empty when it
// has neither.
std::wstring GetFolderOfPath(const std::wstring& strPath);
// GetFolderOfPath of GetModulePath.
std::wstring GetModuleFolder(HMODULE hModule);
// A full path (at most MAX_PATH - 1 characters are taken) cut at its last backslash, with one
// backslash appended unless the rest already ends with one; empty when it has no backslash.
std::wstring GetFolderWithBackslash(const std::wstring& strFullPath);
// The executable's folder with one trailing backslash; empty when it cannot be read.
std::wstring GetExeFolder();
