/*
 * Keeps the instance handle that window classes are registered with, and an initialised flag.
 */
#include "bkwin.h"

CAppModule g_appModule;

HRESULT CAppModule::Init(HINSTANCE hInstance)
{
    m_hInstance = hInstance ? hInstance : ::GetModuleHandleW(nullptr);
    m_bInit = true;
    return S_OK;
}

void CAppModule::Term()
{
    m_bInit = false;
}
