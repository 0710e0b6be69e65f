/*
 * Records late-bound SayString calls so that a test can check what a client sent through
 * IDispatch. A client resolves the name with GetIDsOfNames and passes the identifier to Invoke,
 * which stores the call and returns the result the test chose. The factory hands out the one
 * object it was given and counts the requests, while the registry entry lets the class be found by
 * name for as long as its guard object lives. The test owns these objects: reference counts free
 * nothing, so each must outlive the registrations and pointers that refer to it.
 */
#pragma once

// A screen reader's automation object as the tests register it: an IDispatch with SayString that
// keeps what it was given, made by a class factory or registered as the running instance.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <string>
#include <vector>

namespace wintest {

// The types stay VT_EMPTY and the text empty when the call did not carry exactly two arguments.
struct SayStringCall {
    std::wstring text;
    VARTYPE text_type = VT_EMPTY;
    VARTYPE flush_type = VT_EMPTY;
    bool flush = false;
    UINT argument_count = 0;
    WORD flags = 0;
};

class SpeakerStandIn : public IDispatch {
public:
    explicit SpeakerStandIn(const wchar_t* name) : name_(name) {}

    std::vector<SayStringCall> calls;
    std::vector<std::wstring> names_asked;
    HRESULT answer = S_OK;
    const std::wstring name_;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }  // owned by the test
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        for (UINT i = 0; i < count; ++i) {
            names_asked.emplace_back(names[i]);
            // The comparison is case-sensitive: "SayString" gets 7, "saystring" gets
            // DISPID_UNKNOWN.
            ids[i] = std::wstring(names[i]) == L"SayString" ? say_string_id : DISPID_UNKNOWN;
        }
        // The first name is the method and decides the result; in automation any later ones name
        // its arguments.
        return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        if (id != say_string_id)
            return DISP_E_MEMBERNOTFOUND;
        SayStringCall call;
        call.flags = flags;
        call.argument_count = parameters->cArgs;
        if (parameters->cArgs == 2) {
            // Automation hands the arguments last first.
            const VARIANT& text = parameters->rgvarg[1];
            const VARIANT& flush = parameters->rgvarg[0];
            call.text_type = text.vt;
            if (text.vt == VT_BSTR)
                call.text.assign(text.bstrVal, SysStringLen(text.bstrVal));
            call.flush_type = flush.vt;
            // VARIANT_TRUE is -1, so a VT_BOOL that holds 1 is recorded as false.
            call.flush = flush.vt == VT_BOOL && flush.boolVal == VARIANT_TRUE;
        }
        // Stored whatever the answer is, so a call that the test lets fail is counted too.
        calls.push_back(call);
        return answer;
    }

    static constexpr DISPID say_string_id = 7;

private:
    // Starts at one for the test's own reference, so balanced AddRef and Release calls from
    // clients bring it back to one.
    std::atomic<ULONG> references_{1};
};

class StandInFactory : public IClassFactory {
public:
    explicit StandInFactory(SpeakerStandIn* made) : made_(made) {}
    int instances = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the test holds the factory, and no count decides its lifetime.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        ++instances;
        // Each creation yields the same object, and QueryInterface adds the reference that the
        // caller must release.
        return made_->QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    SpeakerStandIn* made_;
};

// The program identifier's mapping to a class identifier, removed again. Written through the merged
// classes key, which Wine keeps for the machine and Windows for the user.
class RegisteredProgId {
public:
    RegisteredProgId(const std::wstring& prog_id, const CLSID& clsid) : key_(prog_id)
    {
        wchar_t text[64];
        StringFromGUID2(clsid, text, 64);
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (key_ + L"\\CLSID").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr)
            == ERROR_SUCCESS) {
            // The size is in bytes and includes the closing null: a GUID in braces has 38
            // characters, so (38 + 1) * 2 = 78.
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
    }
    ~RegisteredProgId() { RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str()); }

private:
    std::wstring key_;
};

}  // namespace wintest
