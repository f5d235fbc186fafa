/*
 * Builds the JavaScript injected into the main window's documents. The navigation handler is put
 * together on each call: a prefix opens a strict-mode function and declares TAVRIN_DOMAINS as a
 * JSON array, and the fixed body then closes that function. The notification bridge is a fixed
 * script, built once into a static string. main_window_initialization_script joins the two with a
 * line feed, so "main" runs both as separate immediately invoked functions.
 */
#include "shell/main_window_scripts.hpp"

#include "framework/json.hpp"
#include "utils/domain.hpp"

namespace tavrin {
namespace {

// TAVRIN_DOMAINS is written in front of this body, inside the same function scope.
constexpr const char* kNavigationHandlerBody = R"JS(
  function isTavrinHost(host) {
    if (!host) return false;
    var lowered = String(host).toLowerCase();
    for (var i = 0; i < TAVRIN_DOMAINS.length; i++) {
      var domain = TAVRIN_DOMAINS[i];
      if (lowered === domain || lowered.endsWith("." + domain)) return true;
    }
    return false;
  }

  function isValidProtocol(url) {
    return url.protocol === "http:" || url.protocol === "https:";
  }

  // The web application may not call the shell plug-in; a new window asked for during the
  // click is what the native side hands to the system browser.
  function openInSystemBrowser(href) {
    try {
      var link = document.createElement("a");
      link.href = href;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.click();
    } catch (error) {
      console.error("[Tavrin Desktop] Failed to open link in browser:", error);
    }
  }

  function cancel(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
  }

  function handleLinkClick(e) {
    try {
      if (e.button !== 0 && e.button !== 1) return;
      var target = e.target;
      if (!target || typeof target.closest !== "function") return;
      var link = target.closest("a[href]");
      if (!link) return;
      var href = link.getAttribute("href");
      if (!href || href.startsWith("#") || href.startsWith("javascript:")) return;
      var url = new URL(href, window.location.origin);
      if (!isValidProtocol(url)) return;
      if (e.button === 1 || link.target === "_blank" || !isTavrinHost(url.hostname)) {
        cancel(e);
        openInSystemBrowser(url.href);
        return;
      }
      if (url.origin !== window.location.origin) {
        cancel(e);
        window.location.href = url.href;
      }
    } catch (error) {
      // Whatever this handler cannot read is left to the page's default behaviour.
    }
  }

  // Capture phase: decided before the web application's own click handlers run.
  document.addEventListener("click", handleLinkClick, true);
  document.addEventListener("auxclick", handleLinkClick, true);
})();)JS";

// Replaces window.Notification with a constructor that sends the title, and the body as a string
// ("" when missing), to show_notification through window.__TAVRIN__.invoke. It reports permission
// "granted" and calls onshow on the next tick; close does nothing. If the bridge object is not
// there yet, the script retries every 100 ms for up to 50 tries (about 5 seconds), then only
// warns.
constexpr const char* kNotificationBridge = R"JS((function () {
  "use strict";
  var retryCount = 0;
  var maxRetries = 50;

  function installBridge(bridge) {
    function TavrinNotification(title, options) {
      var opts = options || {};
      var self = this;
      var body = opts.body === undefined || opts.body === null ? "" : String(opts.body);
      bridge.invoke("show_notification", { title: String(title), body: body }).catch(function (error) {
        console.error("[Notification Bridge] Failed to show notification:", error);
      });
      this.title = title;
      this.body = opts.body !== undefined ? opts.body : "";
      this.icon = opts.icon !== undefined ? opts.icon : "";
      this.tag = opts.tag !== undefined ? opts.tag : "";
      this.data = opts.data !== undefined ? opts.data : null;
      this.requireInteraction = opts.requireInteraction !== undefined ? opts.requireInteraction : false;
      this.silent = opts.silent !== undefined ? opts.silent : false;
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      setTimeout(function () {
        if (typeof self.onshow === "function") self.onshow({ target: self });
      }, 0);
    }
    TavrinNotification.prototype.close = function () {};
    TavrinNotification.requestPermission = function (callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    };
    Object.defineProperty(TavrinNotification, "permission", {
      get: function () { return "granted"; },
      configurable: true
    });
    Object.defineProperty(TavrinNotification, "maxActions", {
      get: function () { return 2; },
      configurable: true
    });
    window.Notification = TavrinNotification;
    console.log("%c[Tavrin Desktop] Notification bridge installed", "color: #10b981; font-weight: bold;");
  }

  function initNotificationBridge() {
    var bridge = window.__TAVRIN__;
    if (!bridge || typeof bridge.invoke !== "function") {
      if (retryCount < maxRetries) {
        retryCount++;
        setTimeout(initNotificationBridge, 100);
      } else {
        console.warn("[Notification Bridge] Could not initialize: the Tavrin command bridge is not available");
      }
      return;
    }
    installBridge(bridge);
  }

  initNotificationBridge();
})();)JS";

}  // namespace

// The handler lowercases each link host and compares it with these entries, either exactly or as a
// "."-prefixed suffix. So "a.example.com" matches the entry "example.com", but "notexample.com"
// does not. Middle clicks, "_blank" links and non-matching hosts go to the system browser.
// Matching hosts of another origin load in the window, and same-origin links are left to the page.
std::string navigation_handler_script(std::span<const std::string_view> domains) {
    fw::Json list = fw::Json::array();
    for (std::string_view domain : domains) list.push_back(std::string(domain));
    // ASCII-only JSON: a valid JavaScript array literal for any domain text.
    const std::string literal = list.dump(-1, ' ', true, fw::Json::error_handler_t::replace);
    // The body ends with "})();", which closes the function opened here, so the halves only work
    // joined in this order. An empty span gives "[]", and every http(s) link, including relative
    // ones, then goes to the system browser.
    return "(function () {\n  \"use strict\";\n  var TAVRIN_DOMAINS = " + literal + ";\n" + kNavigationHandlerBody;
}

std::string navigation_handler_script() {
    const auto& domains = utils::domain::allowed_domains();
    // The span only views the list's elements in place; it is consumed before this call returns.
    return navigation_handler_script(std::span<const std::string_view>(domains.data(), domains.size()));
}

const std::string& notification_bridge_script() {
    // Built from the literal on the first call; every caller then gets a reference to that one
    // string.
    static const std::string script = kNotificationBridge;
    return script;
}

std::string main_window_initialization_script() {
    return navigation_handler_script() + "\n" + notification_bridge_script();
}

}  // namespace tavrin
