// COM's base: HRESULTs, class and interface identifiers, IUnknown and
// IClassFactory with the slot orders Windows gives them, and the in-process
// activation calls of ole32. A class is found under
// HKEY_CLASSES_ROOT\CLSID\{...}\InProcServer32, whose default value names the
// library that LoadLibraryA loads; its DllGetClassObject makes the factory and
// its DllCanUnloadNow says when CoFreeUnusedLibraries may unload it.
// Declarations are our own and cover what the system and its hosts use.
// A Windows build (_WIN32) takes the real header instead.
#pragma once

#ifdef _WIN32
#include <objbase.h>
#else
#include "platform/win32/guiddef.h"
#include "platform/win32/windows.h"

typedef LONG HRESULT;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

namespace com_detail {
constexpr HRESULT hr(std::uint32_t v) { return static_cast<HRESULT>(v); }
}  // namespace com_detail

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = com_detail::hr(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = com_detail::hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = com_detail::hr(0x80004002);
constexpr HRESULT E_POINTER = com_detail::hr(0x80004003);
constexpr HRESULT E_ABORT = com_detail::hr(0x80004004);
constexpr HRESULT E_FAIL = com_detail::hr(0x80004005);
constexpr HRESULT E_ACCESSDENIED = com_detail::hr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = com_detail::hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = com_detail::hr(0x80070057);
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = com_detail::hr(0x80040003);
constexpr HRESULT DV_E_FORMATETC = com_detail::hr(0x80040064);
constexpr HRESULT DV_E_TYMED = com_detail::hr(0x80040069);
constexpr HRESULT CLASS_E_NOAGGREGATION = com_detail::hr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = com_detail::hr(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = com_detail::hr(0x80040150);
constexpr HRESULT REGDB_E_CLASSNOTREG = com_detail::hr(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = com_detail::hr(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = com_detail::hr(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = com_detail::hr(0x800401F9);

typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1, CLSCTX_INPROC_HANDLER = 0x2, CLSCTX_LOCAL_SERVER = 0x4,
                CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The interfaces carry no destructor in their tables: an object goes when its
// own Release says so.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

extern const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}

// What an in-process server exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// The calling thread's use of COM: the first CoInitialize gives S_OK, later
// ones S_FALSE; each wants its CoUninitialize. The last CoUninitialize of the
// process unloads every server library COM loaded.
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();
// In-process servers only: the class's InProcServer32 library is loaded once
// and kept until CoFreeUnusedLibraries finds that its DllCanUnloadNow says S_OK.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
void CoFreeUnusedLibraries();

#endif  // _WIN32
