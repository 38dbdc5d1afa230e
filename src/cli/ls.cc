#include "cli/ls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <vector>

#include "api/api.h"
#include "base/style.h"
#include "base/unicode.h"
#include "config/config.h"
#include "platform/terminal.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

using style::Color;
using style::Style;

struct Row {
  std::string name;
  std::string status;  // already painted
  std::string address;
  std::string target;
};

/// Terminal columns of a cell, escape sequences skipped.
std::size_t cell_width(std::string_view text) {
  // The common case, printable ASCII, is one column per byte.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; })) return text.size();
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    plain.push_back(text[i]);
  }
  return unicode::display_width(plain);
}

std::string pad(std::string text, std::size_t width) {
  const std::size_t have = cell_width(text);
  if (have < width) text.append(width - have, ' ');
  return text;
}

// Every text of a row comes from the server, so its control characters are made visible.
Row live_row(const api::Listed& t, std::uint64_t now, bool colors) {
  Row row;
  const std::string id = style::escape_control(t.id);
  row.name = t.persistent ? id + " *" : id;
  if (t.online) {
    row.status = style::paint("● online", Style{.color = Color::kGreen}, colors);
  } else if (t.graceUntil) {
    const std::uint64_t left = *t.graceUntil > now ? *t.graceUntil - now : 0;
    row.status = style::paint("○ closes in " + std::to_string(left / 1000) + "s", Style{.color = Color::kYellow}, colors);
  } else {
    row.status = style::paint("○ offline", Style{.color = Color::kYellow}, colors);
  }
  if (t.url) {
    row.address = style::escape_control(*t.url);
    for (const auto& extra : t.customUrls) row.address += ", " + style::escape_control(extra);
  } else {
    row.address = "tcp+udp · " + std::to_string(t.joiners) + " connected";
  }
  row.target = style::escape_control(t.target);
  return row;
}

/// The error to report when either request fails; the other request is then abandoned.
struct Failed {
  Error error;
};

/// One of the two requests: a failure is thrown so that the other request is abandoned; the
/// abandoned one ends quietly, so that only the first failure comes out.
template <class T>
asio::awaitable<T> or_throw(asio::awaitable<Result<T>> request) {
  std::optional<Result<T>> r;
  try {
    r.emplace(co_await std::move(request));
  } catch (const boost::system::system_error&) {
    co_return T{};
  }
  if (!*r) throw Failed{std::move(*r).error()};
  co_return std::move(**r);
}

void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

}  // namespace

std::string render_listing(const api::Tunnels& live, const api::Persistent& saved, bool colors) {
  std::vector<Row> rows;
  rows.reserve(live.tunnels.size());
  for (const auto& t : live.tunnels) rows.push_back(live_row(t, live.now, colors));
  for (const auto& s : saved.tunnels) {
    if (s.live) continue;
    rows.push_back(Row{style::escape_control(s.name) + " *", style::paint("○ offline", Style{.dim = true}, colors),
                       style::escape_control(s.url), ""});
  }
  if (rows.empty()) {
    return "No tunnels. Start one with " + style::paint("vardune http 3000", Style{.color = Color::kCyan}, colors) + "\n";
  }
  std::array<std::size_t, 3> width{};
  for (const auto& row : rows) {
    width[0] = std::max(width[0], cell_width(row.name));
    width[1] = std::max(width[1], cell_width(row.status));
    width[2] = std::max(width[2], cell_width(row.address));
  }
  std::string out;
  bool persistent = false;
  for (const auto& row : rows) {
    persistent = persistent || row.name.ends_with('*');
    out += style::paint(pad(row.name, width[0]), Style{.bold = true}, colors) + "  " + pad(row.status, width[1]) + "  " +
           style::paint(pad(row.address, width[2]), Style{.color = Color::kCyan}, colors) + "  " +
           style::paint(row.target, Style{.dim = true}, colors) + "\n";
  }
  if (persistent) out += style::paint("* persistent", Style{.dim = true}, colors) + "\n";
  return out;
}

asio::awaitable<Status> list_tunnels() {
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  Result<config::Credentials> credentials = config::credentials(*settings);
  if (!credentials) co_return std::move(credentials).error();
  Result<api::ApiClient> client =
      api::ApiClient::create(credentials->server, credentials->token, settings->accept_invalid_certs);
  if (!client) co_return std::move(client).error();

  // Both requests at once. When both fail (a revoked token answers 401 twice, a server that is
  // down refuses both), the failure that arrived first is the one reported: the completion
  // order says which.
  const auto executor = co_await asio::this_coro::executor;
  auto both = co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, or_throw(api::tunnels(*client)), asio::deferred),
                  asio::co_spawn(executor, or_throw(api::persistent(*client)), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::array<std::exception_ptr, 2> failures{std::get<1>(both), std::get<3>(both)};
  for (const std::size_t which : std::get<0>(both)) {
    if (!failures[which]) continue;
    try {
      std::rethrow_exception(failures[which]);
    } catch (Failed& failed) {
      co_return std::move(failed.error);
    }
  }
  print(render_listing(std::get<2>(both), std::get<4>(both), style::colors_enabled()));
  co_return Status{};
}

}  // namespace vardune::cli
