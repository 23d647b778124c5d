// The page routes all answer this page; the view follows the path.
(function () {
  var views = { login: "Sign in", dashboard: "Dashboard", user: "Users", connection: "Connections", session: "Sessions" };
  var name = location.pathname.split("/")[2] || "login";
  var app = document.getElementById("app");
  app.textContent = views[name] || "Kiv-Server";
  app.setAttribute("data-state", "ready");
  app.setAttribute("data-view", name);
})();
