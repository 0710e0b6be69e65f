#pragma once

#include <QString>

#include <functional>

class QWidget;

// Asks the maker's server at start whether a newer release exists and, when the user agrees,
// downloads and verifies it, writes the hand-over script beside it, starts the script and ends
// the process with status 0. GUI thread only; every network wait blocks it.
class UpdateManager {
public:
    explicit UpdateManager(QWidget* parent = nullptr);

    void check_for_updates();
    QString get_current_version() const;
    void prompt_for_update(const QString& new_v);
    void download_update();

    // Only the parent of the service's message boxes.
    QWidget* parent = nullptr;
};

// Test seams: how the hand-over script is started, how the process ends, and where the program
// folder is. An empty function or text goes back to the real one.
using HandoverStarter = std::function<bool(const QString& script_path, const QString& root_folder, QString* error)>;
void set_handover_starter_for_tests(HandoverStarter starter);
void set_process_end_for_tests(std::function<void(int status)> end);
void set_update_program_folder_for_tests(const QString& folder);
