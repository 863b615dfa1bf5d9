// A stand-in for an installed runtime's client DLL (EmbeddedBrowserWebView.dll): it exports the
// function that creates an environment, checks that it is called as the host declares it, and
// answers through the handler that it creates nothing. The discovery tests copy it into fake
// runtime folders to see which one the host starts.
#include <windows.h>

#include "platform/Windows/webview2_abi.h"

using namespace platform::wv2;

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool always, RuntimeType type, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!always || type != KRuntimeInstalled || options || !done) return E_INVALIDARG;
  done->Invoke(userDataFolder && *userDataFolder ? HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) : E_POINTER, nullptr);
  return S_OK;
}
