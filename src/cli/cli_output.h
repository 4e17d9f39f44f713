// cli_output.h - where the console's results may go: the --output path resolved without the
// system's device and trailing-dot rules, and refused when writing there would destroy what the
// sweep itself needs (its settings, its feeds, the program's own files).
#pragma once

#include <string>
#include <vector>

// The full path of a --output argument. The folder part is resolved by the system's rules (it may
// be relative to the current folder, use "/" or ".."), the file's own name is kept as given:
// "aux.jsonl" or "results." name files of those names, never a device or "results". Empty when
// the folder cannot be resolved or the name is empty.
std::wstring ResolveOutputPath(const std::wstring& strGiven);

// The feed files and folders a settings file names ([engine] feeds, ';'-separated, relative to the
// settings file's folder; default "ioc"), as full paths.
std::vector<std::wstring> FeedPathsOfSettings(const std::wstring& strConfigPath);

// Empty when the results may be written to strOutput (a full path from ResolveOutputPath); else why
// not, in a few words: it is a device path or a device's name ("aux.jsonl"), an existing folder, the
// settings file, a feed file or inside a feed folder, or one of the program's own files (an .exe,
// .dll or .so beside it).
std::wstring WhyNotAnOutput(const std::wstring& strOutput, const std::wstring& strConfigPath,
                            const std::vector<std::wstring>& vecFeedPaths, const std::wstring& strExeDir);
