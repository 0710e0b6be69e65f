#include "speech/speech.h"

#include "common/diagnostics.h"
#include "platform/jaws.h"
#include "platform/library.h"
#include "platform/nvda_client.h"
#include "platform/paths.h"
#include "speech/speech_testing.h"

#include <QCoreApplication>
#include <QTimer>

#include <new>
#include <string>
#include <utility>

namespace {

struct NvdaLibrary {
    std::unique_ptr<platform::Library> library;
    platform::NvdaTestIfRunning test_if_running = nullptr;
    platform::NvdaSpeakText speak_text = nullptr;
    platform::NvdaCancelSpeech cancel_speech = nullptr;
};

// A value that is never destroyed, not even after main returns.
template <typename T>
class KeptToTheEnd {
public:
    KeptToTheEnd() { new (storage_) T(); }
    KeptToTheEnd(const KeptToTheEnd&) = delete;
    KeptToTheEnd& operator=(const KeptToTheEnd&) = delete;
    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Touched by the GUI thread only. Neither is released when the process ends: unloading the
// library or releasing the automation object after main returns can block in a cross-process
// call that no message loop serves any more.
KeptToTheEnd<std::unique_ptr<NvdaLibrary>> NVDA_DLL;
KeptToTheEnd<std::unique_ptr<platform::JawsObject>> JAWS_COM;

JawsFactory jaws_factory;
std::string nvda_folder_for_tests;

const char* const jaws_prog_ids[] = {"FreedomSci.JawsApi", "FreedomSci.JAWS.Application"};

void report_nvda_error(const std::string& error)
{
    diag(QStringLiteral("Ошибка NVDA API: ") + QString::fromStdString(error));
}

template <typename Function>
bool bind(const platform::Library& library, const char* name, Function* function, std::string* error)
{
    void* address = library.symbol(name, error);
    if (!address)
        return false;
    *function = reinterpret_cast<Function>(address);
    return true;
}

std::unique_ptr<platform::JawsObject> obtain_jaws(const char* prog_id)
{
    try {
        return jaws_factory ? jaws_factory(prog_id) : platform::obtain_jaws_object(prog_id);
    } catch (...) {
        return nullptr;
    }
}

void _speak_now(const QString& text)
{
    if (const NvdaLibrary* nvda = NVDA_DLL->get(); nvda && nvda->test_if_running() == 0) {
        nvda->cancel_speech();
        nvda->speak_text(reinterpret_cast<const platform::NvdaChar*>(text.utf16()));
        return;
    }

    if (platform::JawsObject* jaws = get_jaws()) {
        try {
            if (jaws->say_string(text.toStdU16String(), true))
                return;
        } catch (...) {
            // A failed call is no different from JAWS not being there: the console takes the text.
        }
    }

    diag(QStringLiteral("Голос: ") + text);
}

}  // namespace

void init_nvda()
{
    if (*NVDA_DLL)
        return;

    const std::string folder = nvda_folder_for_tests.empty() ? platform::program_folder() : nvda_folder_for_tests;
    const std::string path = folder + platform::path_separator() + platform::nvda_library_name();
    if (!platform::file_exists(path))
        return;

    std::string error;
    auto nvda = std::make_unique<NvdaLibrary>();
    nvda->library = platform::Library::load(path, &error);
    if (!nvda->library) {
        report_nvda_error(error);
        return;
    }
    const platform::Library& library = *nvda->library;
    if (!bind(library, "nvdaController_testIfRunning", &nvda->test_if_running, &error)
        || !bind(library, "nvdaController_speakText", &nvda->speak_text, &error)
        || !bind(library, "nvdaController_cancelSpeech", &nvda->cancel_speech, &error)) {
        report_nvda_error(error);
        return;
    }

    // NVDA that starts later in the run is never used, so a library without NVDA behind it goes.
    if (nvda->test_if_running() != 0)
        return;
    *NVDA_DLL = std::move(nvda);
}

platform::JawsObject* get_jaws()
{
    if (*JAWS_COM)
        return JAWS_COM->get();
    for (const char* prog_id : jaws_prog_ids) {
        if (auto object = obtain_jaws(prog_id)) {
            *JAWS_COM = std::move(object);
            return JAWS_COM->get();
        }
    }
    return nullptr;
}

void set_jaws_factory(JawsFactory factory)
{
    jaws_factory = std::move(factory);
}

void speak(const QString& text)
{
    if (text.isEmpty())
        return;
    // Posting keeps the caller from waiting on the screen reader; posted calls run in order.
    if (QCoreApplication::instance()) {
        QTimer::singleShot(0, [text] { _speak_now(text); });
        return;
    }
    _speak_now(text);
}

void reset_speech_for_tests()
{
    NVDA_DLL->reset();
    JAWS_COM->reset();
}

void set_nvda_folder_for_tests(const std::string& folder)
{
    nvda_folder_for_tests = folder;
}
