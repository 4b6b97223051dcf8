(function () {
  "use strict";
  // Sent as "id" when the checks below find signs of automation; the daemon knows the same value.
  var botMarker = "2ce5978f7fed86be14c1ede5d937a9f5";
  var failed = [];
  try {
    if (navigator.webdriver === true) failed.push("webdriver");
    if (!navigator.cookieEnabled) failed.push("cookies");
    if (navigator.languages !== undefined && navigator.languages.length === 0) {
      failed.push("languages");
    }
  } catch (e) {
    failed.push("navigator");
  }
  var answer = (_west_token_) + (_east_token_);
  var form = document.getElementById("_form_div_id_");
  var payload = document.getElementById("_payload_id_");
  // The return target is already query-escaped; the form encoding escapes it once more.
  payload.value = "_payload_";
  function add(name, value) {
    var input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }
  add("_validate_arg_", String(answer));
  add("ts", "_time_stamp_");
  add("cttl", "_cookie_ttl_");
  add("id", failed.length > 0 ? botMarker : Math.random().toString(16).slice(2));
  for (var i = 0; i < failed.length; i++) add("_checks_arg_", failed[i]);
  window.setTimeout(function () { form.submit(); }, 500);
})();
