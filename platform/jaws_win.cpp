#include "platform/jaws.h"

#include "platform/win_text.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

namespace platform {

namespace {

struct ReleaseDeleter {
    // Gives back one reference; unique_ptr calls this for non-null pointers only, so no check is
    // needed.
    void operator()(IUnknown* object) const { object->Release(); }
};

struct BstrDeleter {
    void operator()(OLECHAR* text) const { SysFreeString(text); }
};

using DispatchPtr = std::unique_ptr<IDispatch, ReleaseDeleter>;
using UnknownPtr = std::unique_ptr<IUnknown, ReleaseDeleter>;
using BstrPtr = std::unique_ptr<OLECHAR, BstrDeleter>;

// Automation needs COM in the calling thread; the GUI thread is apartment-threaded, as Qt's own
// OLE use expects. A second initialisation by Qt or a differing mode is harmless to our calls.
void ensure_com()
{
    static bool initialised = false;
    if (initialised)
        return;
    initialised = true;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

class ComJawsObject : public JawsObject {
public:
    explicit ComJawsObject(DispatchPtr dispatch) : dispatch_(std::move(dispatch)) {}

    bool say_string(const std::u16string& text, bool flush) override
    {
        if (!have_say_string_) {
            wchar_t name[] = L"SayString";
            LPOLESTR names[] = {name};
            if (FAILED(dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &say_string_id_)))
                return false;
            have_say_string_ = true;
        }

        BstrPtr bstr(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size())));
        if (!bstr)
            return false;

        // Automation takes the arguments last first.
        VARIANTARG arguments[2];
        VariantInit(&arguments[0]);
        arguments[0].vt = VT_BOOL;
        arguments[0].boolVal = flush ? VARIANT_TRUE : VARIANT_FALSE;
        VariantInit(&arguments[1]);
        arguments[1].vt = VT_BSTR;
        arguments[1].bstrVal = bstr.get();

        DISPPARAMS parameters{};
        parameters.rgvarg = arguments;
        parameters.cArgs = 2;

        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        UINT argument_error = 0;
        const HRESULT status = dispatch_->Invoke(say_string_id_, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                 &parameters, &result, &exception, &argument_error);
        VariantClear(&result);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return SUCCEEDED(status);
    }

private:
    DispatchPtr dispatch_;
    DISPID say_string_id_ = DISPID_UNKNOWN;
    bool have_say_string_ = false;
};

DispatchPtr running_instance(const CLSID& clsid)
{
    IUnknown* raw_unknown = nullptr;
    if (FAILED(GetActiveObject(clsid, nullptr, &raw_unknown)) || !raw_unknown)
        return nullptr;
    UnknownPtr unknown(raw_unknown);
    void* dispatch = nullptr;
    // QueryInterface adds its own reference, so the dispatch pointer outlives the release of
    // unknown on return.
    if (FAILED(unknown->QueryInterface(IID_IDispatch, &dispatch)) || !dispatch)
        return nullptr;
    return DispatchPtr(static_cast<IDispatch*>(dispatch));
}

DispatchPtr new_instance(const CLSID& clsid)
{
    void* dispatch = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &dispatch)) || !dispatch)
        return nullptr;
    return DispatchPtr(static_cast<IDispatch*>(dispatch));
}

}  // namespace

std::unique_ptr<JawsObject> obtain_jaws_object(const char* prog_id)
{
    ensure_com();
    CLSID clsid;
    // An unregistered program id ends here, before any instance is looked for or started.
    if (FAILED(CLSIDFromProgID(win::to_wide(prog_id).c_str(), &clsid)))
        return nullptr;
    DispatchPtr dispatch = running_instance(clsid);
    if (!dispatch)
        dispatch = new_instance(clsid);
    if (!dispatch)
        return nullptr;
    return std::make_unique<ComJawsObject>(std::move(dispatch));
}

}  // namespace platform
