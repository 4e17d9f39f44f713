// privilege.h - the debug privilege, which lets cleaning open and end other users' processes.
#pragma once

// Enables SeDebugPrivilege in the process token when the user holds it; failures are ignored
// (cleaning may then fail to open some processes).
void EnableDebugPrivilege();
