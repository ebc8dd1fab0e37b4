// The browser client: log in, gather a disc's files, check the size against
// the medium and the session limit, upload each file with one PUT, start
// the burn and follow it through the job's event stream (docs/api.md).
// Plain script, no build step; the texts come translated inside the page.
(function () {
  "use strict";

  var SECTOR = 2048, AUDIO_SECTOR = 2352, PCM_PER_SECOND = 176400, PREGAP_SECTORS = 150;
  var MB = 1024 * 1024;

  var texts = {};
  var session = null;           // {user, csrf, limits, features}
  var entries = [];             // data disc: {path, file} and folders {path, folder: true}
  var tracks = [];              // audio CD: {file, title, performer, seconds}
  var image = null;             // the ISO file
  var job = null;               // {id, source, xhr, done}

  function $(id) { return document.getElementById(id); }

  function t(key) {
    var text = texts[key] !== undefined ? texts[key] : key;
    for (var i = 1; i < arguments.length; ++i) text = text.split("{" + (i - 1) + "}").join(arguments[i]);
    return text;
  }

  function show(el, on) { el.hidden = !on; }

  function mb(bytes) { return (bytes / MB).toFixed(1); }

  function notice(text) {
    $("notice").textContent = text || "";
    show($("notice"), !!text);
  }

  // ------------------------------------------------------------ requests

  function request(method, path, body) {
    var headers = {};
    if (method !== "GET" && session && session.csrf) headers["X-CSRF-Token"] = session.csrf;
    if (body !== undefined || method === "POST") headers["Content-Type"] = "application/json";
    return fetch(path, {method: method, headers: headers, credentials: "same-origin",
                        body: body === undefined ? undefined : JSON.stringify(body)})
      .then(function (r) {
        return r.text().then(function (text) {
          var data = {};
          try { data = text ? JSON.parse(text) : {}; } catch (e) { data = {error: text}; }
          if (!r.ok) {
            var err = new Error(data.error || (r.status + " " + r.statusText));
            err.status = r.status;
            throw err;
          }
          return data;
        });
      });
  }

  // One PUT with the File as its body: the browser streams it from disk.
  function put(path, file, onProgress) {
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      if (job) job.xhr = xhr;
      xhr.open("PUT", path);
      xhr.setRequestHeader("X-CSRF-Token", session.csrf);
      xhr.upload.onprogress = function (e) { onProgress(e.loaded); };
      xhr.onload = function () {
        var data = {};
        try { data = JSON.parse(xhr.responseText || "{}"); } catch (e) { data = {}; }
        if (xhr.status >= 200 && xhr.status < 300) resolve(data);
        else reject(new Error(data.error || (xhr.status + " " + xhr.statusText)));
      };
      xhr.onerror = function () { reject(new Error(t("connectionLost"))); };
      xhr.onabort = function () { reject(new Error(t("doneCancelled"))); };
      xhr.send(file || "");
    });
  }

  function encodePath(path) {
    return path.split("/").map(encodeURIComponent).join("/");
  }

  // ------------------------------------------------------------ login

  function loggedIn(data) {
    session = data;
    show($("login"), false);
    show($("work"), true);
    $("who").textContent = t("loggedIn", data.user ? data.user : t("anonymous"));
    fillMedia();
    var copies = $("copies");
    if (data.limits && data.limits.maxCopies > 0) copies.max = data.limits.maxCopies;
    var audio = document.querySelector("input[name=kind][value=audio]");
    var features = (data.features || []).join(" ");
    audio.disabled = data.features !== undefined && !/audio/i.test(features);
    update();
    loadHistory(true);
  }

  function loggedOut() {
    session = null;
    show($("work"), false);
    show($("login"), true);
    $("password").value = "";
    $("user").focus();
  }

  function login(e) {
    e.preventDefault();
    show($("loginError"), false);
    $("loginButton").disabled = true;
    request("POST", "/api/login", {user: $("user").value, password: $("password").value})
      .then(function (data) {
        session = {csrf: data.csrf};
        return request("GET", "/api/session");
      })
      .then(loggedIn)
      .catch(function (err) {
        $("loginError").textContent = err.message;
        show($("loginError"), true);
        $("password").value = "";
      })
      .then(function () { $("loginButton").disabled = false; });
  }

  function logout() {
    request("POST", "/api/logout").catch(function () {}).then(function () {
      closeJob();
      loggedOut();
    });
  }

  // ------------------------------------------------------------ choosing files

  function kind() { return document.querySelector("input[name=kind]:checked").value; }

  function extension(name) {
    var m = /\.([^.\/]+)$/.exec(name);
    return m ? m[1].toLowerCase() : "";
  }

  function audioType(name) {
    var ext = extension(name);
    if (ext === "wav" || ext === "wave") return "wav";
    if (ext === "mp3") return "mp3";
    if (ext === "ogg" || ext === "oga") return "ogg";
    return "";
  }

  // Files with their paths inside the disc. One folder chosen or dropped
  // alone becomes the disc's root, and its name the volume name.
  function addFiles(list) {
    notice("");
    var k = kind();
    if (k === "image") {
      var iso = list.filter(function (x) { return !x.folder; });
      if (iso.length !== 1) { notice(t("oneImage")); return; }
      image = iso[0].file;
    } else if (k === "audio") {
      list.forEach(function (x) {
        if (x.folder) return;
        if (!audioType(x.file.name)) { notice(t("notAudio", x.file.name)); return; }
        var track = {file: x.file, title: x.file.name.replace(/\.[^.]*$/, "").replace(/^\d+[ ._-]*/, ""),
                     performer: "", seconds: -1};
        tracks.push(track);
        measureTrack(track);
      });
      tracks.sort(function (a, b) { return a.file.name < b.file.name ? -1 : a.file.name > b.file.name ? 1 : 0; });
    } else {
      var tops = {};
      list.forEach(function (x) { tops[x.path.split("/")[0]] = x.path.indexOf("/") > 0 || x.folder; });
      var names = Object.keys(tops);
      var strip = entries.length === 0 && names.length === 1 && tops[names[0]] ? names[0] + "/" : "";
      if (strip && !$("volume").value) $("volume").value = names[0].slice(0, 32);
      list.forEach(function (x) {
        var path = strip && x.path.indexOf(strip) === 0 ? x.path.slice(strip.length) : x.path;
        if (!path) return;
        entries = entries.filter(function (e) { return e.path !== path; });
        entries.push({path: path, file: x.file, folder: x.folder});
      });
      entries.sort(function (a, b) { return a.path < b.path ? -1 : a.path > b.path ? 1 : 0; });
    }
    update();
  }

  // The decoded length of a compressed track, from the browser's own decoder.
  function measureTrack(track) {
    if (audioType(track.file.name) === "wav") {
      track.seconds = Math.max(0, track.file.size - 44) / PCM_PER_SECOND;
      return;
    }
    var url = URL.createObjectURL(track.file);
    var el = document.createElement("audio");
    el.preload = "metadata";
    el.onloadedmetadata = function () {
      if (isFinite(el.duration)) track.seconds = el.duration;
      URL.revokeObjectURL(url);
      update();
    };
    el.onerror = function () { URL.revokeObjectURL(url); };
    el.src = url;
  }

  function fromInput(input) {
    var list = [];
    for (var i = 0; i < input.files.length; ++i) {
      var f = input.files[i];
      list.push({path: f.webkitRelativePath || f.name, file: f});
    }
    input.value = "";
    addFiles(list);
  }

  // Dropped folders are walked through the entries API; a browser without
  // it hands over the plain files.
  function readEntry(entry, prefix, out) {
    return new Promise(function (resolve) {
      if (entry.isFile) {
        entry.file(function (f) { out.push({path: prefix + entry.name, file: f}); resolve(); },
                   function () { resolve(); });
        return;
      }
      var reader = entry.createReader(), children = [];
      var next = function () {
        reader.readEntries(function (batch) {
          if (!batch.length) {
            if (!children.length) out.push({path: prefix + entry.name, folder: true});
            Promise.all(children.map(function (c) { return readEntry(c, prefix + entry.name + "/", out); }))
              .then(resolve);
            return;
          }
          children = children.concat(Array.prototype.slice.call(batch));
          next();
        }, function () { resolve(); });
      };
      next();
    });
  }

  function dropped(e) {
    e.preventDefault();
    $("drop").classList.remove("over");
    var dt = e.dataTransfer, out = [], walks = [];
    var items = dt.items ? Array.prototype.slice.call(dt.items) : [];
    var entriesOk = items.length && items[0].webkitGetAsEntry;
    if (entriesOk) {
      items.forEach(function (item) {
        var entry = item.kind === "file" && item.webkitGetAsEntry();
        if (entry && entry.isDirectory) walks.push(readEntry(entry, "", out));
        else if (item.kind === "file") {
          var f = item.getAsFile();
          if (f) out.push({path: f.name, file: f});
        }
      });
    } else {
      for (var i = 0; i < dt.files.length; ++i) out.push({path: dt.files[i].name, file: dt.files[i]});
    }
    Promise.all(walks).then(function () { addFiles(out); });
  }

  function clearFiles() {
    entries = [];
    tracks = [];
    image = null;
    $("volume").value = "";
    notice("");
    update();
  }

  // ------------------------------------------------------------ size check

  function mediumOf(type) {
    var media = (session && session.limits && session.limits.media) || [];
    for (var i = 0; i < media.length; ++i) if (media[i].type === type) return media[i];
    return null;
  }

  function fillMedia() {
    var select = $("medium"), keep = select.value;
    var media = (session.limits && session.limits.media) || [];
    var audio = kind() === "audio";
    select.textContent = "";
    media.forEach(function (m) {
      if (audio && !/^CD/.test(m.type)) return;
      var o = document.createElement("option");
      o.value = m.type;
      o.textContent = m.type + " (" + Math.round(m.bytes / MB) + " MB)";
      select.appendChild(o);
    });
    if (keep && mediumOf(keep) && (!audio || /^CD/.test(keep))) select.value = keep;
  }

  function sectors(bytes) { return Math.ceil(bytes / SECTOR); }

  // What the disc takes, in bytes of data sectors: a data disc's files
  // rounded to sectors plus the volume's own structures (system area,
  // descriptors, path tables, one directory sector per folder, twice with
  // Joliet); an audio CD's tracks in audio sectors with their pauses,
  // converted to the data sectors the capacity is given in.
  function discBytes() {
    var k = kind();
    if (!hasContent()) return 0;
    if (k === "image") return image ? image.size : 0;
    if (k === "audio") {
      var audioSectors = 0;
      tracks.forEach(function (x) {
        var seconds = x.seconds >= 0 ? x.seconds : x.file.size * 11 / PCM_PER_SECOND;
        audioSectors += Math.ceil(seconds * PCM_PER_SECOND / AUDIO_SECTOR) + PREGAP_SECTORS;
      });
      return audioSectors * SECTOR;
    }
    var folders = {"": true}, total = 0;
    entries.forEach(function (e) {
      var parts = e.path.split("/");
      for (var i = 1; i <= parts.length - (e.folder ? 0 : 1); ++i) folders[parts.slice(0, i).join("/")] = true;
      if (!e.folder) total += sectors(e.file.size);
    });
    var copiesOfTree = $("joliet").checked ? 2 : 1;
    var records = Math.ceil(entries.length * 64 * copiesOfTree / SECTOR);
    var structures = 16 + 4 + 4 * copiesOfTree + Object.keys(folders).length * copiesOfTree + records;
    return (total + structures) * SECTOR;
  }

  function uploadBytes() {
    var k = kind();
    if (k === "image") return image ? image.size : 0;
    var list = k === "audio" ? tracks : entries;
    return list.reduce(function (n, x) { return n + (x.file ? x.file.size : 0); }, 0);
  }

  function hasContent() {
    var k = kind();
    return k === "image" ? !!image : k === "audio" ? tracks.length > 0 : entries.length > 0;
  }

  // The reason the disc cannot be sent, or "".
  function refusal() {
    var m = mediumOf($("medium").value);
    var need = discBytes(), up = uploadBytes();
    var limitMB = session.limits ? session.limits.sessionMB : -1;
    if (m && need > m.bytes) return t("tooBigMedium", mb(need), mb(m.bytes), m.type);
    if (limitMB >= 0 && up > limitMB * MB) return t("tooBigSession", mb(up), limitMB);
    var max = session.limits ? session.limits.maxCopies : 0;
    var copies = parseInt($("copies").value, 10) || 1;
    if (max > 0 && copies > max) return t("tooManyCopies", max);
    return "";
  }

  function update() {
    if (!session) return;
    var k = kind();
    document.querySelectorAll(".dataOnly").forEach(function (el) { show(el, k === "data"); });
    document.querySelectorAll(".audioOnly").forEach(function (el) { show(el, k === "audio"); });
    show($("folderPick"), k === "data");
    $("filesInput").multiple = k !== "image";
    $("filesInput").accept = k === "audio" ? ".wav,.mp3,.ogg,audio/*" : k === "image" ? ".iso" : "";
    renderList();
    var m = mediumOf($("medium").value);
    var need = discBytes();
    var limitMB = session.limits ? session.limits.sessionMB : -1;
    var text = "";
    if (m) text = t("sizeOf", mb(need), mb(m.bytes), m.type);
    if (limitMB >= 0) text += " " + t("sizeLimit", limitMB);
    $("size").textContent = text;
    var share = m && m.bytes > 0 ? need / m.bytes : 0;
    $("sizeBar").style.width = Math.min(100, share * 100).toFixed(1) + "%";
    $("sizeBar").className = share > 1 ? "over" : "";
    var why = hasContent() ? refusal() : "";
    $("tooBig").textContent = why;
    show($("tooBig"), !!why);
    $("burn").disabled = false;
  }

  function cell(row, text) {
    var td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function labelledInput(value, label, onInput) {
    var input = document.createElement("input");
    input.type = "text";
    input.value = value;
    input.setAttribute("aria-label", label);
    input.placeholder = label;
    input.addEventListener("input", function () { onInput(input.value); });
    return input;
  }

  function renderList() {
    var k = kind();
    var body = $("files").tBodies[0], tbody = $("tracks").tBodies[0];
    body.textContent = "";
    tbody.textContent = "";
    if (k === "audio") {
      tracks.forEach(function (x, i) {
        var row = tbody.insertRow();
        cell(row, String(i + 1));
        cell(row, x.file.name);
        cell(row, "").appendChild(labelledInput(x.title, t("burn.colTitle") + " " + (i + 1),
                                                function (v) { x.title = v; }));
        cell(row, "").appendChild(labelledInput(x.performer, t("burn.colPerformer") + " " + (i + 1),
                                                function (v) { x.performer = v; }));
      });
    } else {
      var list = k === "image" ? (image ? [{path: image.name, file: image}] : []) : entries;
      list.forEach(function (x) {
        var row = body.insertRow();
        cell(row, x.folder ? x.path + "/" : x.path);
        cell(row, x.folder ? "" : mb(x.file.size) + " MB");
      });
    }
    show($("files"), k !== "audio");
    show($("tracks"), k === "audio");
    show($("listBox"), hasContent());
  }

  // ------------------------------------------------------------ the job

  // The phases by their ids; names as the command-line client prints
  // them lead to the same ids.
  var PHASE_IDS = {
    "waiting for a writer": "queued", "waiting for medium": "waitMedium",
    "waiting for the medium": "waitMedium", "checking the medium": "checking",
    "making image": "makingImage", "making the image": "makingImage",
    "receiving the image": "receiving"
  };

  function setPhase(p) {
    var id = p.phaseId || PHASE_IDS[p.phase] || p.phase || "";
    $("phase").dataset.phase = id;
    $("phase").textContent = texts["phase." + id] !== undefined ? t("phase." + id) : (p.phase || id);
  }

  function clock(seconds) {
    seconds = Math.round(seconds);
    var m = Math.floor(seconds / 60), s = seconds % 60;
    return m + ":" + (s < 10 ? "0" : "") + s;
  }

  // Percent, MB, rate and time left as the command-line client shows them.
  function showProgress(p) {
    setPhase(p);
    var percent = p.percent >= 0 ? p.percent : 0;
    $("bar").value = percent;
    $("percentText").textContent = p.percent >= 0 ? Math.floor(p.percent) + " %" : "";
    var parts = [];
    if (p.mb >= 0) parts.push(p.totalMb > 0 ? p.mb.toFixed(1) + " / " + p.totalMb.toFixed(1) + " MB"
                                            : p.mb.toFixed(1) + " MB");
    if (p.rate > 0) parts.push(t("rate", p.rate.toFixed(1)));
    if (p.eta >= 0) parts.push(t("eta", clock(p.eta)));
    if (p.writer > 0) parts.push(t("writer", p.writer));
    // Without figures the station's own status line tells what there is
    // (the time left of the reservation, the rank in the queue).
    $("figures").textContent = parts.length ? parts.join(" \u00b7 ") : (p.line || "");
  }

  function startJobView() {
    show($("compose"), false);
    show($("job"), true);
    show($("question"), false);
    show($("again"), false);
    show($("cancel"), true);
    $("cancel").disabled = false;
    $("result").textContent = "";
    $("result").className = "";
    $("message").textContent = "";
    showProgress({phase: "starting", percent: -1, mb: -1, totalMb: -1, rate: -1, eta: -1, writer: 0});
  }

  function finish(ok, code, text) {
    if (!job || job.done) return;
    job.done = true;
    if (job.source) job.source.close();
    show($("question"), false);
    show($("cancel"), false);
    show($("again"), true);
    var head = code === 130 ? t("doneCancelled") : ok ? t("doneOk") : code === 7 ? t("doneLeft") : t("doneFailed");
    $("result").textContent = text ? head + ": " + text : head;
    $("result").className = ok ? "good" : "problem";
    if (ok) {
      setPhase({phaseId: "done"});
      $("bar").value = 100;
      $("percentText").textContent = "100 %";
    } else {
      // The phase it ended in is no longer going on.
      $("phase").dataset.phase = code === 130 ? "cancelled" : "failed";
      $("phase").textContent = head;
      $("percentText").textContent = "";
    }
    $("figures").textContent = "";
    loadHistory(false);
  }

  function closeJob() {
    if (job && job.source) job.source.close();
    if (job && job.xhr) job.xhr.abort();
    job = null;
  }

  // Uploads every piece with its own PUT; the bar counts the bytes of all.
  function upload(id) {
    var total = uploadBytes(), before = 0, started = Date.now();
    var base = "/api/jobs/" + encodeURIComponent(id);
    var progress = function (loaded) {
      var sent = before + loaded, seconds = (Date.now() - started) / 1000;
      var rate = seconds > 0.5 ? sent / MB / seconds : -1;
      showProgress({phase: "uploading", percent: total > 0 ? sent * 100 / total : 100,
                    mb: sent / MB, totalMb: total / MB, rate: rate,
                    eta: rate > 0 ? (total - sent) / MB / rate : -1, writer: 0});
    };
    var steps = [], k = kind();
    if (k === "image") {
      steps.push({path: base + "/image", file: image});
    } else if (k === "audio") {
      // The album's CD-TEXT goes with every track: the station keeps each
      // track's texts beside its samples.
      var album = "&album=" + encodeURIComponent($("album").value) +
                  "&albumPerformer=" + encodeURIComponent($("albumPerformer").value);
      tracks.forEach(function (x, i) {
        var q = "?type=" + audioType(x.file.name) + "&title=" + encodeURIComponent(x.title) +
                "&performer=" + encodeURIComponent(x.performer) + album;
        steps.push({path: base + "/tracks/" + (i + 1) + q, file: x.file});
      });
    } else {
      entries.forEach(function (e) {
        if (e.folder) steps.push({path: base + "/files/" + encodePath(e.path) + "/", file: null});
        else steps.push({path: base + "/files/" + encodePath(e.path) + "?mtime=" +
                               Math.floor(e.file.lastModified / 1000), file: e.file});
      });
    }
    progress(0);
    return steps.reduce(function (chain, s) {
      return chain.then(function () {
        if (!job || job.done) throw new Error(t("doneCancelled"));
        return put(s.path, s.file, progress).then(function () {
          before += s.file ? s.file.size : 0;
          progress(0);
        });
      });
    }, Promise.resolve());
  }

  function burnOptions() {
    var k = kind(), closing = $("closing").value;
    var o = {medium: $("medium").value, copies: parseInt($("copies").value, 10) || 1,
             verify: $("verify").checked, close: closing === "auto" ? null : closing === "close"};
    if (k === "data") {
      o.volume = $("volume").value;
      o.joliet = $("joliet").checked;
      o.rockRidge = $("rockRidge").checked;
      // unticked: the station's default
      if ($("manifest").checked) o.manifest = true;
    }
    return o;
  }

  function burn() {
    notice("");
    if (!hasContent()) { notice(t("needFiles")); return; }
    var why = refusal();
    if (why) {
      $("tooBig").textContent = why;
      show($("tooBig"), true);
      $("tooBig").focus();
      return;
    }
    job = {id: null, source: null, xhr: null, done: false};
    var mine = job;
    startJobView();
    request("POST", "/api/jobs", {kind: kind(), totalBytes: uploadBytes()})
      .then(function (data) {
        mine.id = data.id;
        return upload(data.id);
      })
      .then(function () {
        mine.xhr = null;
        return request("POST", "/api/jobs/" + encodeURIComponent(mine.id) + "/burn", burnOptions());
      })
      .then(function () {
        follow(mine);
        loadHistory(false);
      })
      .catch(function (err) {
        if (job !== mine || mine.done) return;
        var cancelled = err.message === t("doneCancelled");
        finish(false, cancelled ? 130 : 1, cancelled ? "" : err.message);
      });
  }

  function follow(mine) {
    if (job !== mine || mine.done) return;
    var source = new EventSource("/api/jobs/" + encodeURIComponent(mine.id) + "/events");
    mine.source = source;
    var data = function (e) { try { return JSON.parse(e.data); } catch (x) { return {}; } };
    source.addEventListener("progress", function (e) { showProgress(data(e)); });
    source.addEventListener("message", function (e) { say(data(e).text); });
    source.addEventListener("question", function (e) { ask(mine, data(e)); });
    source.addEventListener("done", function (e) {
      var d = data(e);
      finish(!!d.ok, d.code, d.text);
    });
    // The browser reconnects by itself (with Last-Event-ID); a stream the
    // station closed for good ends the job's view.
    source.onerror = function () {
      if (source.readyState === EventSource.CLOSED && !mine.done) finish(false, 1, t("connectionLost"));
    };
  }

  // The station's messages, the last few of them, one a line.
  function say(text) {
    if (!text || !text.trim()) return;
    var box = $("message"), line = document.createElement("div");
    line.textContent = text;
    box.appendChild(line);
    while (box.childNodes.length > 6) box.removeChild(box.firstChild);
  }

  function ask(mine, q) {
    var text = texts["q." + q.kind] !== undefined ? t("q." + q.kind) : "";
    var station = q.text && text.indexOf(q.text) < 0 ? q.text : "";
    $("questionText").textContent = (text ? text + " " : "") + (station ? "(" + station + ")" : "") +
                                    (q.writer > 0 ? " \u2013 " + t("writer", q.writer) : "");
    show($("question"), true);
    var answer = function (word) {
      show($("question"), false);
      request("POST", "/api/jobs/" + encodeURIComponent(mine.id) + "/answer", {id: q.id, answer: word})
        .catch(function (err) { say(err.message); });
    };
    $("answerYes").onclick = function () { answer("yes"); };
    $("answerNo").onclick = function () { answer("no"); };
    $("answerYes").focus();
  }

  function cancel() {
    var mine = job;
    if (!mine || mine.done) return;
    $("cancel").disabled = true;
    if (mine.xhr) mine.xhr.abort();
    if (!mine.id) return;
    request("POST", "/api/jobs/" + encodeURIComponent(mine.id) + "/cancel")
      .then(function () { if (!mine.source) finish(false, 130, ""); })
      .catch(function (err) { if (!mine.done) say(err.message); });
  }

  function again() {
    closeJob();
    show($("job"), false);
    show($("compose"), true);
    clearFiles();
  }

  // ------------------------------------------------------------ history, projects

  function when(started) {
    if (typeof started === "number") return new Date(started * 1000).toLocaleString(document.documentElement.lang);
    return started ? String(started) : "";
  }

  function loadHistory(resume) {
    request("GET", "/api/jobs").then(function (data) {
      var body = $("history").tBodies[0];
      body.textContent = "";
      var jobs = data.jobs || [];
      if (!jobs.length) {
        var row = body.insertRow();
        cell(row, t("noJobs")).colSpan = 4;
      }
      jobs.forEach(function (j) {
        var row = body.insertRow();
        row.dataset.id = j.id;
        cell(row, when(j.started));
        cell(row, t("kind." + j.kind));
        cell(row, texts["state." + j.state] !== undefined ? t("state." + j.state) : j.state);
        cell(row, j.result ? (j.result.ok ? t("doneOk") : j.result.code === 130 ? t("doneCancelled")
                                                                                : t("doneFailed")) +
                             (j.result.text ? ": " + j.result.text : "") : "");
      });
      // A page opened again while its job burns follows that job.
      if (resume && !job && jobs.length && jobs[0].state === "burning") {
        job = {id: jobs[0].id, source: null, xhr: null, done: false};
        startJobView();
        follow(job);
      }
    }).catch(function () {});
  }

  function listProjects() {
    request("GET", "/api/projects").then(function (data) {
      var list = $("projects");
      list.textContent = "";
      var names = data.projects || [];
      if (!names.length) {
        var li = document.createElement("li");
        li.textContent = t("noProjects");
        list.appendChild(li);
      }
      names.forEach(function (name) {
        var li = document.createElement("li"), b = document.createElement("button");
        b.type = "button";
        b.className = "plain";
        b.textContent = t("load");
        b.setAttribute("aria-label", t("load") + " " + name);
        b.onclick = function () { loadProject(name); };
        li.appendChild(document.createTextNode(name + " "));
        li.appendChild(b);
        list.appendChild(li);
      });
    }).catch(function (err) {
      var list = $("projects"), li = document.createElement("li");
      list.textContent = "";
      li.textContent = t("noProjects") + " (" + err.message + ")";
      list.appendChild(li);
    });
  }

  function loadProject(name) {
    request("POST", "/api/projects/load", {name: name}).then(function (data) {
      $("projectName").textContent = data.name;
      $("projectLines").textContent = (data.lines || []).join("\n");
      show($("project"), true);
    }).catch(function (err) { notice(err.message); });
  }

  // ------------------------------------------------------------ start

  function start() {
    document.querySelectorAll("#texts [data-key]").forEach(function (el) {
      texts[el.getAttribute("data-key")] = el.textContent;
    });
    document.querySelectorAll("#tracks th").forEach(function (th, i) {
      if (i === 2) texts["burn.colTitle"] = th.textContent;
      if (i === 3) texts["burn.colPerformer"] = th.textContent;
    });
    $("login").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    document.querySelectorAll("input[name=kind]").forEach(function (r) {
      r.addEventListener("change", function () { clearFiles(); fillMedia(); update(); });
    });
    $("folderInput").addEventListener("change", function () { fromInput($("folderInput")); });
    $("filesInput").addEventListener("change", function () { fromInput($("filesInput")); });
    $("clear").addEventListener("click", clearFiles);
    ["medium", "copies", "joliet"].forEach(function (id) {
      $(id).addEventListener("change", update);
      $(id).addEventListener("input", update);
    });
    var drop = $("drop");
    drop.addEventListener("dragover", function (e) { e.preventDefault(); drop.classList.add("over"); });
    drop.addEventListener("dragleave", function () { drop.classList.remove("over"); });
    drop.addEventListener("drop", dropped);
    $("burn").addEventListener("click", burn);
    $("cancel").addEventListener("click", cancel);
    $("again").addEventListener("click", again);
    $("listProjects").addEventListener("click", listProjects);
    request("GET", "/api/session").then(loggedIn).catch(loggedOut);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
