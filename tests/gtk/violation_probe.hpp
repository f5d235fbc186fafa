#pragma once
// Run in a page at document start: collects the content security policy's violation reports
// in window.__violations, for the tests to read back.

namespace tavrin::test {

inline constexpr const char* kViolationProbe = R"JS(
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__violations.push(e.violatedDirective + " " + (e.blockedURI || "inline"));
});
)JS";

}  // namespace tavrin::test
