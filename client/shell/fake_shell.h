/*
 * Stands in for a real window: calls are stored in public lists and flags, and dialogs return at
 * once with scripted answers. Answers are queued beforehand, separately for message and folder
 * dialogs, and each dialog takes the oldest one of its kind. The lists and queues are changed
 * under one mutex, so calls may come from several threads.
 */
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "client/shell/shell.h"

namespace orvo::shell {

// Records what the core asked of the shell and answers dialogs from a script of answers.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  // Queues the answer of the next dialog; without one, a dialog answers its kind's first button.
  void answerNextDialog(Result<std::string> answer) {
    std::lock_guard lock(m_mutex);
    m_dialog_answers.push_back(std::move(answer));
  }
  void answerNextDirectory(Result<std::string> answer) {
    std::lock_guard lock(m_mutex);
    m_directory_answers.push_back(std::move(answer));
  }

  Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
    std::lock_guard lock(m_mutex);
    dialogs.push_back(options);
    if (!m_dialog_answers.empty()) {
      auto a = std::move(m_dialog_answers.front());
      m_dialog_answers.pop_front();
      // Used answers are removed: after queueing "No" and then "Yes", the first dialog gets "No",
      // the second "Yes" and a third the default below. A queued error is returned the same way.
      return a;
    }
    return options.kind == DialogKind::Question ? "Yes" : "Ok";
  }
  Result<std::string> OpenDirectoryDialog(std::string_view title) override {
    std::lock_guard lock(m_mutex);
    directory_titles.emplace_back(title);
    if (!m_directory_answers.empty()) {
      auto a = std::move(m_directory_answers.front());
      m_directory_answers.pop_front();
      return a;
    }
    // An empty path with no error is also what the native folder dialogs give on cancel.
    return std::string();
  }
  void EmitEvent(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(m_mutex);
    events.push_back({std::string(name), payload});
  }
  void ExecJS(std::string_view script) override {
    std::lock_guard lock(m_mutex);
    scripts.emplace_back(script);
  }
  void Hide() override { hidden = true; }
  void Show() override { hidden = false; }
  void Quit() override { quit = true; }

  std::vector<MessageDialogOptions> dialogs;
  std::vector<std::string> directory_titles;
  std::vector<Event> events;
  std::vector<std::string> scripts;
  // Holds just the latest state: Hide followed by Show leaves false, with no trace of the Hide.
  bool hidden = false;
  bool quit = false;

 private:
  std::mutex m_mutex;
  std::deque<Result<std::string>> m_dialog_answers;
  std::deque<Result<std::string>> m_directory_answers;
};

}  // namespace orvo::shell
