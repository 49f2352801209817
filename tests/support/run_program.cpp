/*
 * Runs a program synchronously through GLib with an altered copy of the environment, then frees
 * what GLib allocated and hands back plain strings.
 */
#include "run_program.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace zelaudio::test {

ToolResult run_program(const std::vector<std::string> &argv, const EnvironmentSettings &settings) {
  std::vector<gchar *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);

  gchar **env = g_get_environ();
  for (const auto &[name, value] : settings)
    env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);

  ToolResult result;
  gchar *out = nullptr, *err = nullptr;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                    &result.status, &error)) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_error_free(error);
  }
  g_strfreev(env);
  // Exit code 3 gives 3; death by a signal gives -1, and so does a failed start, whose status is
  // still -1 and does not decode as an exit.
  result.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
  result.out = out != nullptr ? out : "";
  result.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  return result;
}

}  // namespace zelaudio::test
