// The fixture site of the browser automation tests: pages on 127.0.0.1 and
// a second server reached as localhost (another origin, so that an iframe
// from it is really cross-origin).
//
//   testsupport::AutomationSite site;
//   m->NavigateTab(ctx, "", "goto", site.url("/form"));
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.h"

namespace vesk::testsupport {

class AutomationSite {
 public:
  AutomationSite() {
    main_ = LoopbackHTTP::Start([this](const HTTPRequest& req, HTTPExchange& ex) { serve(req, ex); }).value();
    other_ = LoopbackHTTP::Start([](const HTTPRequest& req, HTTPExchange& ex) {
               if (req.path == "/inner") {
                 return ex.Reply(200, "text/html; charset=utf-8",
                                 page("外域", "<p>外域框架里的文字</p><button id=foreign>外域按钮</button>"));
               }
               ex.Reply(404, "text/plain", "not found");
             }).value();
  }
  std::string url(std::string_view path) const { return main_->BaseURL() + std::string(path); }
  std::string otherURL(std::string_view path) const {
    return "http://localhost:" + std::to_string(other_->Port()) + std::string(path);
  }
  // The slow routes answer once released (or when their client goes).
  void release() { released_ = true; }

  static std::string page(std::string_view title, std::string_view body, std::string_view head = "") {
    return fmt::format(
        "<!doctype html><html><head><meta charset=utf-8><title>{}</title>"
        "<link rel=icon href=\"data:,\"><style>body{{margin:8px;font:14px sans-serif}}</style>{}"
        "</head><body>{}</body></html>",
        title, head, body);
  }

 private:
  void hold(HTTPExchange& ex) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released_ && !ex.ClientGone() && !main_->Stopping() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

  void serve(const HTTPRequest& req, HTTPExchange& ex) {
    auto html = [&](const std::string& body) { ex.Reply(200, "text/html; charset=utf-8", body); };
    const std::string& p = req.path;
    const std::string q = req.target.size() > p.size() ? req.target.substr(p.size() + 1) : "";
    auto num = [&](int fallback) {
      auto at = q.find("n=");
      return at == std::string::npos ? fallback : std::stoi(q.substr(at + 2));
    };
    if (p == "/p1") return html(page("一", "<h1>第一页</h1>"));
    if (p == "/p2") return html(page("二", "<h1>第二页</h1>"));
    if (p == "/p3") return html(page("三", "<h1>第三页</h1>"));
    // An alert a moment after the load, once the navigation that opened it has returned.
    if (p == "/alert")
      return html(page("提示", "<p>稍后提示</p>",
                       "<script>addEventListener('load', () => setTimeout(() => alert('你好'), 500))</script>"));
    if (p == "/form") {
      return html(page("表单",
                       "<form onsubmit=\"return false\">"
                       "<label for=name>姓名</label> <input id=name placeholder=\"请输入姓名\" value=\"张三\">"
                       "<input type=password id=pw value=\"secret\" placeholder=\"密码\">"
                       "<input type=checkbox id=agree checked> <input type=hidden name=token value=x>"
                       "<select id=city><option>北京</option><option selected>上海</option></select>"
                       "<textarea id=note>备注</textarea>"
                       "<button type=submit id=save>保存</button> <input type=submit value=\"提交\">"
                       "<button id=trash class=\"icon-trash\"><svg width=16 height=16><rect width=16 "
                       "height=16/></svg></button>"
                       "<button id=gear aria-label=\"设置\"><svg width=16 height=16><rect width=16 "
                       "height=16/></svg></button>"
                       "<button id=star><svg width=16 height=16><title>收藏</title><rect width=16 "
                       "height=16/></svg></button>"
                       "<a href=\"/p1\" id=more>更多</a>"
                       "<details><summary>高级</summary><p>内容</p></details>"
                       "<div role=tab aria-selected=true>标签一</div>"
                       "<button disabled>禁用</button>"
                       "<div style=\"cursor:pointer\" onclick=\"1\" id=card><span>卡片标题内容</span>"
                       "<button id=inner>卡片按钮</button></div>"
                       "</form>"));
    }
    if (p == "/table") {
      return html(page("表格",
                       "<table border=1><thead><tr><th>名称</th><th>状态</th><th>操作</th></tr></thead><tbody>"
                       "<tr><td>任务甲</td><td>运行中</td><td><button>编辑</button></td></tr>"
                       "<tr><td>任务乙</td><td>已停止</td><td><button>编辑</button></td></tr>"
                       "</tbody></table>"));
    }
    if (p == "/modal") {
      return html(page("弹层",
                       "<button id=bg>背景按钮</button><p>背景文字</p>"
                       "<dialog open style=\"top:100px\"><p>确认要继续操作吗？这一步不能撤销。</p>"
                       "<button id=yes>确定</button><button id=no>取消</button></dialog>"));
    }
    if (p == "/frames") {
      return html(page("框架",
                       "<p>外层文字</p><iframe id=same src=\"/inner\" "
                       "style=\"width:300px;height:120px\"></iframe>"
                       "<iframe id=cross src=\"" +
                           otherURL("/inner") +
                           "\" style=\"width:300px;height:120px\"></iframe>"
                           "<div id=host></div><script>"
                           "const r = document.getElementById('host').attachShadow({mode: 'open'});"
                           "r.innerHTML = '<button id=shadowed>影子按钮</button>';</script>"));
    }
    if (p == "/emoji") return html(page("表情", "<button>" + std::string(79, 'a') + "\xF0\x9F\x98\x80</button>"));
    if (p == "/inner") return html(page("内框", "<p>同源框架里的文字</p><button id=framed>框内按钮</button>"));
    if (p == "/tall")
      return html(page("长页", "<div style=\"height:20000px;background:linear-gradient(red,blue)\"></div>"));
    if (p == "/noise") {
      // 3000 by 6000 CSS pixels of noise: a full-page shot that no encoder shrinks.
      return html(page("噪点", "<style>body{margin:0}canvas{display:block}</style><canvas id=c width=3000 "
                               "height=6000></canvas><script>const c = document.getElementById('c').getContext('2d');"
                               "const d = c.createImageData(3000, 6000);"
                               "for (let i = 0; i < d.data.length; i++) d.data[i] = (Math.random() * 256) | 0;"
                               "c.putImageData(d, 0, 0);</script>"));
    }
    if (p == "/text") return html(page("文字", "<p>" + repeat("字", num(1500)) + "</p>"));
    if (p == "/many") {
      return html(page("很多", "<style>button{width:20px;height:20px;margin:0;padding:0;font-size:6px}</style>" +
                                   repeat("<button>b</button>", num(400))));
    }
    if (p == "/big") {
      // 2,000 elements, 300 of them buttons in the viewport.
      return html(page("大页", "<style>button{width:20px;height:20px;margin:0;padding:0;font-size:6px}</style>" +
                                   repeat("<button>b</button>", 300) + repeat("<div><span>文字</span></div>", 850)));
    }
    if (p == "/slow") {
      // The page starts at once and ends only when released.
      ex.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
          "<!doctype html><html><head><meta "
          "charset=utf-8><title>慢</title></head><body><p>开始</p>" +
          std::string(2048, ' '));
      hold(ex);
      ex.Write("<p>终于</p></body></html>");
      return;
    }
    if (p == "/interactive") return html(page("未完", "<p>图片还在加载</p><img src=\"/hold.png\">"));
    if (p == "/hold.png") {
      hold(ex);
      return ex.Reply(404, "text/plain", "none");
    }
    ex.Reply(404, "text/plain", "not found");
  }

  std::atomic<bool> released_{false};
  std::unique_ptr<LoopbackHTTP> main_;
  std::unique_ptr<LoopbackHTTP> other_;
};

}  // namespace vesk::testsupport
