#include "internal/web/error_page.h"

#include <fmt/format.h>

#include <string_view>

namespace tunnelsmith::web {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "2026-12-19 20:55:03 UTC": the time in UTC to the second, as every visitor reads it alike.
std::string Shown(const base::Time& t) {
  const base::Time utc = base::Time::FromUnix(t.UnixSeconds(), 0, 0);
  std::string text = utc.TraceText();
  return text.substr(0, 19) + " UTC";
}

struct Piece {
  std::string_view key, title, text;
};

constexpr Piece kPieces[] = {
    {"container", "容器", "运行该服务的容器已停止或无法访问。"},
    {"tunnel", "隧道", "容器正常，但容器与本机之间的隧道（frp 客户端）没有连通。"},
    {"application", "应用", "容器和隧道都正常，但容器中的应用没有响应。"},
    {"route", "路由", "应用正常，但反向代理的路由或证书有问题。"},
    {"unknown", "未知", "最近一次健康检查时一切正常，问题是在那之后出现的，或者尚未检查过。"},
};

const Piece& PieceOf(const std::string& state) {
  const std::string key = DownPiece(state);
  for (const Piece& p : kPieces) {
    if (p.key == key) return p;
  }
  return kPieces[4];
}

constexpr std::string_view kStyle = R"(
  :root { --bg: #f4f6fb; --card: #ffffff; --text: #1f2937; --muted: #6b7280; --line: #e5e7eb;
    --accent: #4f46e5; --down-bg: #fee2e2; --down-text: #991b1b;
    --shadow: 0 1px 2px rgba(17, 24, 39, .06), 0 8px 24px rgba(17, 24, 39, .06); }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #0b1020; --card: #151b2e; --text: #e5e7eb; --muted: #9ca3af; --line: #263048;
      --down-bg: #3f1518; --down-text: #fca5a5;
      --shadow: 0 1px 2px rgba(0, 0, 0, .4), 0 8px 24px rgba(0, 0, 0, .3); } }
  * { box-sizing: border-box; }
  html { -webkit-text-size-adjust: 100%; }
  body { margin: 0; background: var(--bg); color: var(--text); line-height: 1.6;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Hiragino Sans GB",
      "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", sans-serif; }
  .hero { background: linear-gradient(135deg, #312e81 0%, #4f46e5 55%, #0ea5e9 100%); color: #fff;
    padding: 56px 20px 96px; text-align: center; }
  .hero h1 { margin: 0; font-size: clamp(1.8rem, 6vw, 2.6rem); font-weight: 700; letter-spacing: .5px; }
  .hero p { margin: 12px auto 0; max-width: 640px; opacity: .9; font-size: 1.05rem; }
  main { max-width: 720px; margin: -64px auto 48px; padding: 0 16px; }
  .card { background: var(--card); border-radius: 16px; box-shadow: var(--shadow); padding: 28px; }
  .badge { display: inline-block; padding: 4px 12px; border-radius: 999px; font-weight: 600;
    background: var(--down-bg); color: var(--down-text); }
  .path { display: flex; gap: 8px; margin: 20px 0; flex-wrap: wrap; }
  .step { flex: 1 1 0; min-width: 0; border: 1px solid var(--line); border-radius: 12px; padding: 12px;
    text-align: center; color: var(--muted); }
  .step.down { border-color: var(--down-text); background: var(--down-bg); color: var(--down-text);
    font-weight: 600; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 6px 16px; margin: 20px 0 0; }
  dt { color: var(--muted); }
  dd { margin: 0; word-break: break-all; }
  @media (max-width: 480px) {
    .hero { padding: 40px 16px 88px; }
    .card { padding: 20px; }
    dl { grid-template-columns: 1fr; gap: 0; }
    dd { margin-bottom: 10px; } }
  footer { text-align: center; color: var(--muted); font-size: .9rem; margin-bottom: 32px; }
)";

}  // namespace

std::string DownPiece(const std::string& state) {
  if (state == "container_down") return "container";
  if (state == "frpc_stopped" || state == "tunnel_down") return "tunnel";
  if (state == "app_down") return "application";
  if (state == "route_missing" || state == "route_error" || state == "cert_invalid") return "route";
  return "unknown";
}

std::string ErrorPageHtml(const ErrorPageFacts& f) {
  const Piece& piece = PieceOf(f.State);
  std::string steps;
  for (const Piece& p : kPieces) {
    if (p.key == "route" || p.key == "unknown") continue;
    steps += fmt::format(R"(<div class="step{}">{}</div>)", p.key == piece.key ? " down" : "",
                         p.title);
  }
  const std::string working =
      f.LastWorking ? Shown(*f.LastWorking) : std::string("尚无正常运行的记录");
  const std::string checked = f.CheckedAt ? Shown(*f.CheckedAt) : std::string("尚未检查");
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>{service} 暂时不可用</title>
<style>{style}</style>
</head>
<body>
<header class="hero">
<h1>服务暂时不可用</h1>
<p>{service} 现在无法访问（HTTP {status}）。我们已经知道出问题的环节，请稍后再试。</p>
</header>
<main>
<section class="card">
<span class="badge">出问题的环节：{piece}</span>
<div class="path">{steps}</div>
<p>{text}</p>
<dl>
<dt>最后一次正常运行</dt><dd id="last-working">{working}</dd>
<dt>最近一次健康检查</dt><dd id="last-check">{checked}</dd>
</dl>
</section>
</main>
<footer>Tunnelsmith</footer>
</body>
</html>
)",
      fmt::arg("service", Escaped(f.Service)), fmt::arg("style", kStyle),
      fmt::arg("status", f.Status), fmt::arg("piece", piece.title), fmt::arg("steps", steps),
      fmt::arg("text", piece.text), fmt::arg("working", working), fmt::arg("checked", checked));
}

}  // namespace tunnelsmith::web
