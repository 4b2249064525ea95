/*
 * Lists accounts, or gives one a generated temporary password. Adding and resetting share the
 * password steps and differ only in how the store is changed; both mark the account so that the
 * password must be changed. Only the hash is stored, and the password itself is printed once the
 * change has succeeded.
 */
#include <fmt/format.h>

#include "cmd/orvane-nvr/commands.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/text.hpp"

namespace orvane::cli {

Status User(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Fail("user: give list, add or reset-password");
  const std::string& action = args[0];
  // Each action lists only the flags it takes; an unknown one all of them.
  const bool known = action == "list" || action == "add" || action == "reset-password";
  FlagSet fs(known ? "user " + action : "user", err);
  std::string config_path, name, role = "viewer";
  ConfigFlag(fs, &config_path);
  if (action != "list") fs.String(&name, "name", "", "username");
  // A flag left out here is refused by the parser, so `reset-password -role admin` fails rather
  // than ignoring the role.
  if (action != "list" && action != "reset-password") fs.String(&role, "role", "viewer", "admin or viewer (add)");
  ORVANE_TRY(fs.Parse(Args(args.begin() + 1, args.end())));
  ORVANE_TRY_ASSIGN(auto opened, OpenStore(config_path));
  store::Store& st = *opened->store;
  const Context ctx = Background();

  if (action == "list") {
    ORVANE_TRY_ASSIGN(auto users, st.Users(ctx));
    for (const auto& u : users) out << fmt::format("{:<24} {}\n", u.Username, u.Role);
    return {};
  }
  // Checked after the store is opened, so a configuration or store error is reported before an
  // unknown action.
  if (action != "add" && action != "reset-password") return Fail("user: unknown action " + Quote(action));
  if (name.empty()) return Fail("-name is required");
  ORVANE_TRY_ASSIGN(std::string password, auth::GeneratePassword());
  ORVANE_TRY_ASSIGN(std::string hash, auth::HashPassword(password));
  if (action == "add") {
    if (role != "admin" && role != "viewer") return Fail("-role must be admin or viewer");
    store::User u{.Username = name, .PasswordHash = hash, .Role = role, .MustChangePassword = true};
    if (auto created = st.CreateUser(ctx, u); !created) return Fail(created.error(), "user " + Quote(name));
  } else {
    auto found = st.UserByName(ctx, name);
    if (!found) return Fail(found.error(), "user " + Quote(name));
    // The found record is changed and written back whole, so the role and other fields keep their
    // values.
    store::User u = std::move(*found);
    u.PasswordHash = hash;
    u.MustChangePassword = true;
    ORVANE_TRY(st.UpdateUser(ctx, u));
    // Tokens are deleted only after the new hash is stored; if this fails, the command ends
    // without printing the password, though the old one is already replaced.
    ORVANE_TRY(st.DeleteUserTokens(ctx, u.ID, "", 0));
  }
  (void)st.Audit(ctx, "(cli)", "local", "user." + action, name);
  out << fmt::format("temporary password for {}: {}\n(it must be changed at first sign-in)\n", name, password);
  return {};
}

}  // namespace orvane::cli
