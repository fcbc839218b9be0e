/* vistrel renderer: turns a vistrel option dictionary into an ECharts option and draws it.
 * User text reaches the page only through ECharts (canvas/SVG text, encoded tooltips) or
 * textContent, never through innerHTML; the one exception is the HTML a Python click
 * callback returns for its linked area, which the package itself produced. */
(function (root) {
  "use strict";
  var VERSION = "3";
  // a second copy on the same page keeps the first, but still draws what waits for it
  if (root.__vistrel && root.__vistrel.version === VERSION) { root.__vistrel.flush(); return; }

  var OWN_KEYS = ["chart_id", "figsize", "style", "event", "link_id", "auto_size", "text"];
  var IDENT = /^\s*[A-Za-z_$][\w$]*\s*(,\s*[A-Za-z_$][\w$]*\s*)*$/;

  function isObj(o) { return o !== null && typeof o === "object" && !Array.isArray(o); }
  function asList(v) { return v == null ? [] : (Array.isArray(v) ? v : [v]); }

  function fmt(v, p) {
    if (typeof v === "number" && isFinite(v)) { return p == null ? String(v) : v.toFixed(p); }
    return v == null ? "-" : String(v);
  }
  function valueFormatter(p) {
    return function (v) { return Array.isArray(v) ? v.map(function (x) { return fmt(x, p); }).join(", ") : fmt(v, p); };
  }
  function applyPrecision(tip) {
    if (isObj(tip) && tip.precision != null) {
      tip.valueFormatter = valueFormatter(+tip.precision);
      delete tip.precision;
    }
  }

  function labelChars(axis) {
    var n = 0;
    asList(axis.data).forEach(function (d) {
      var t = isObj(d) ? d.value : d;
      n = Math.max(n, String(t == null ? "" : t).length);
    });
    return n;
  }

  function prepareAxis(axis, horizontal) {
    if (!isObj(axis)) { return; }
    if (axis.min == null) { delete axis.min; }
    if (axis.max == null) { delete axis.max; }
    var label = axis.axisLabel;
    if (isObj(label) && isObj(label.formatter_func)) {
      var f = label.formatter_func;
      if (IDENT.test(String(f.arguments)) && typeof f.body === "string") {
        label.formatter = Function.apply(null, String(f.arguments).split(",").map(function (s) { return s.trim(); }).concat([f.body]));
      }
      delete label.formatter_func;
    }
    if (axis.nameGap === "auto" || axis.nameGap == null) {
      var rotate = isObj(label) && label.rotate ? Math.abs(+label.rotate) : 0;
      var chars = axis.type === "category" ? Math.min(labelChars(axis), 30) : 6;
      if (horizontal) {
        axis.nameGap = rotate ? 18 + Math.min(chars * 6.5 * Math.sin(rotate * Math.PI / 180), 160) : 28;
      } else {
        axis.nameGap = rotate ? 30 : 14 + Math.min(chars * 6.5, 160);
      }
    }
  }

  function seriesAxis(o, key, idx) {
    var axes = asList(o[key]);
    return axes[idx || 0];
  }

  // bars on a category axis are matched to the axis labels by their "name", so a cut
  // axis shows exactly the bars whose category it still holds
  function placeBars(o, s) {
    if (!Array.isArray(s.data) || !s.data.length || !isObj(s.data[0]) || s.data[0].name == null) { return; }
    var xa = seriesAxis(o, "xAxis", s.xAxisIndex), ya = seriesAxis(o, "yAxis", s.yAxisIndex);
    var cat = (xa && xa.type === "category" && Array.isArray(xa.data)) ? xa :
      ((ya && ya.type === "category" && Array.isArray(ya.data)) ? ya : null);
    if (!cat) { return; }
    var byName = {};
    s.data.forEach(function (d) { if (isObj(d) && !(d.name in byName)) { byName[String(d.name)] = d; } });
    s.data = cat.data.map(function (n) {
      var key = String(isObj(n) ? n.value : n);
      var d = byName[key] || { value: null, name: key };
      if (isObj(d.itemStyle) && Object.keys(d.itemStyle).length === 0) { delete d.itemStyle; }
      if (d.value == null) { d = Object.assign({}, d, { value: "-" }); }
      return d;
    });
  }

  function scaleBounds(o, vm) {
    if (vm.min != null && vm.max != null) { return; }
    var lo = Infinity, hi = -Infinity;
    var only = vm.seriesIndex == null ? null : asList(vm.seriesIndex);
    asList(o.series).forEach(function (s, i) {
      if (only && only.indexOf(i) < 0) { return; }
      asList(s.data).forEach(function (d) {
        var row = Array.isArray(d) ? d : (isObj(d) && Array.isArray(d.value) ? d.value : null);
        if (!row) { return; }
        var v = row[vm.dimension != null ? vm.dimension : row.length - 1];
        if (typeof v === "number" && isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      });
    });
    if (!isFinite(lo)) { lo = 0; hi = 1; }
    if (vm.min == null) { vm.min = lo; }
    if (vm.max == null) { vm.max = hi; }
    if (vm.min === vm.max) { vm.max = vm.min + 1; }
  }

  // the stems of a bar-stem chart hold their bar's position on the category axis; they are
  // drawn by that bar's name, so a category axis cut to its last labels keeps each stem with
  // its own bar (and drops the stems of the bars it drops)
  function nameStems(o) {
    var series = asList(o.series);
    series.forEach(function (bar) {
      if (bar.type !== "bar" || !Array.isArray(bar.x_value)) { return; }
      var ya = seriesAxis(o, "yAxis", bar.yAxisIndex);
      if (!ya || ya.type !== "category") { return; }
      series.forEach(function (s) {
        if (s.type !== "line" || (s.yAxisIndex || 0) !== (bar.yAxisIndex || 0) ||
            (s.xAxisIndex || 0) !== (bar.xAxisIndex || 0)) { return; }
        s.data = asList(s.data).map(function (p) {
          if (!Array.isArray(p) || typeof p[1] !== "number" || p[1] % 1 !== 0 ||
              p[1] < 0 || p[1] >= bar.x_value.length) { return p; }
          return [p[0], String(bar.x_value[p[1]])].concat(p.slice(2));
        });
      });
    });
  }

  function prepare(raw, mode) {
    var o = JSON.parse(JSON.stringify(raw));
    var event = raw.event;
    OWN_KEYS.forEach(function (k) { delete o[k]; });
    mode = mode || {};

    var tb = isObj(o.toolbox) ? o.toolbox : {};
    var popup = tb.popup !== false;
    delete tb.popup;
    tb.right = tb.right != null ? tb.right : 10;
    if (mode.still) { tb.show = false; } else if (popup) { tb.show = false; tb.__popup = true; }
    o.toolbox = tb;

    if (o.visualMap == null) { delete o.visualMap; } else {
      asList(o.visualMap).forEach(function (vm) {
        if (vm.title != null) { vm.text = [String(vm.title), ""]; delete vm.title; }
        scaleBounds(o, vm);
      });
    }

    if (isObj(o.legend)) {
      if (o.legend.title != null) {
        o.legend.formatter = null;
        var lt = String(o.legend.title);
        delete o.legend.title;
        o.legend.left = o.legend.left != null ? o.legend.left : "center";
        o.__legendTitle = lt;
      }
      if (o.legend.data == null) { delete o.legend.data; }
    }

    ["xAxis", "yAxis"].forEach(function (key) {
      if (o[key] != null) { asList(o[key]).forEach(function (a) { prepareAxis(a, key === "xAxis"); }); }
    });
    ["xAxis3D", "yAxis3D", "zAxis3D"].forEach(function (key) {
      if (isObj(o[key])) { if (o[key].min == null) { delete o[key].min; } if (o[key].max == null) { delete o[key].max; } }
    });
    asList(o.parallelAxis).forEach(function (a) { if (a.min == null) { delete a.min; } if (a.max == null) { delete a.max; } });

    applyPrecision(o.tooltip);
    nameStems(o);
    var grid = o.grid;
    asList(o.series).forEach(function (s) {
      applyPrecision(s.tooltip);
      delete s.x_value;
      delete s.vistrel_ref;
      if (s.name == null) { delete s.name; }
      if (s.type === "bar") {
        placeBars(o, s);
        if (event && event.task === "singleselect") {
          s.selectedMode = "single";
          s.select = { itemStyle: { color: "#ff7f0e" } };
        }
      }
      if (s.type === "heatmap") {
        s.data = asList(s.data).map(function (d) { return Array.isArray(d) && d[2] == null ? [d[0], d[1], "-"] : d; });
      }
      if (s.type === "tree" && isObj(grid)) {
        ["left", "top", "right", "bottom"].forEach(function (k) { if (grid[k] != null && s[k] == null) { s[k] = grid[k]; } });
      }
      asList(s.data).forEach(function (d) { if (isObj(d)) { delete d.feature_value; } });
    });
    if (o.series && asList(o.series).some(function (s) { return s.type === "tree"; })) {
      delete o.grid; delete o.xAxis; delete o.yAxis;
    }
    if (o.__legendTitle != null) {
      var titles = asList(o.title).slice();
      titles.push({ text: o.__legendTitle, left: 10, top: o.legend.top != null ? o.legend.top : 0,
                    textStyle: { fontSize: 12, fontWeight: "normal" } });
      o.title = titles;
      delete o.__legendTitle;
    }
    if (mode.still) { o.animation = false; }
    return o;
  }

  function cssSize(v, dflt) {
    if (v == null) { return dflt; }
    if (typeof v === "number") { return v + "px"; }
    var t = String(v);
    return /^\d+(\.\d+)?$/.test(t) ? t + "px" : t;
  }

  // the frame of a linked area is looked for near the chart's own output only, so a
  // stale link id of a redrawn registered chart cannot take over another area
  function findFrame(start, linkId) {
    var node = start, depth = 0;
    while (node && depth < 12) {
      if (node.id === linkId) { return node; }
      if (node.querySelector) {
        var found = null;
        try { found = node.querySelector("#" + (root.CSS && CSS.escape ? CSS.escape(linkId) : linkId)); } catch (e) { found = null; }
        if (found) { return found; }
      }
      var cls = typeof node.className === "string" ? node.className : "";
      // stop at the output of the whole cell (or widget), not at one display's own area:
      // the frame was shown by an earlier display of the same cell
      if (/(^|\s)(jp-OutputArea|output|widget-output|jupyter-widgets-output-area|cell-output)(\s|$)/.test(cls)) { break; }
      node = node.parentElement;
      depth += 1;
    }
    return null;
  }

  // ECharts keeps axis labels inside the grid (containLabel) but not a y axis name set beside
  // them, so a name in the middle of a y axis is placed from the drawn labels' real width and
  // the grid's outer margin is widened until the name fits in the chart area
  var NAME_ROOM = 26;
  var measure = null;
  function textWidth(text, font) {
    measure = measure || document.createElement("canvas").getContext("2d");
    if (!measure) { return String(text).length * 7; }
    measure.font = font || "12px sans-serif";
    return measure.measureText(String(text)).width;
  }
  function toPx(v, total) {
    if (typeof v === "number") { return v; }
    var t = String(v == null ? "" : v).trim();
    if (/%$/.test(t)) { return parseFloat(t) * total / 100; }
    var n = parseFloat(t);
    return isFinite(n) ? n : null;
  }
  function fitAxisNames(chart, raw, el) {
    var axes = asList(raw.yAxis);
    if (!axes.length || !raw.grid) { return; }
    var grids = asList(chart.getOption().grid).map(function (g) { return Object.assign({}, g); });
    var width = el.clientWidth || toPx((raw.figsize || {}).width, 600) || 600;
    var gaps = [], touched = false;
    axes.forEach(function (a, i) {
      gaps.push({});
      var loc = isObj(a) ? a.nameLocation : null;
      if (!isObj(a) || a.name == null || String(a.name) === "" || a.show === false ||
          (a.nameGap !== "auto" && a.nameGap != null) ||
          (loc != null && loc !== "middle" && loc !== "center")) { return; }
      var model = chart.getModel().getComponent("yAxis", i);
      if (!model || !model.axis) { return; }
      var labelModel = model.getModel("axisLabel");
      var font = labelModel.getFont ? labelModel.getFont() : null;
      var widest = 0;
      if (labelModel.get("show") !== false) {
        model.axis.getViewLabels().forEach(function (l) {
          String(l.formattedLabel).split("\n").forEach(function (line) { widest = Math.max(widest, textWidth(line, font)); });
        });
      }
      var margin = +labelModel.get("margin");
      gaps[i] = { nameGap: Math.ceil(widest + (isFinite(margin) ? margin : 8) + 10) };
      touched = true;
      var g = grids[a.gridIndex || 0];
      if (!g) { return; }
      var side = a.position === "right" ? "right" : "left";
      var have = toPx(g[side], width);
      if (have == null || have >= NAME_ROOM) { return; }
      if (g.width != null && toPx(g.width, width) != null) { g.width = Math.max(toPx(g.width, width) - (NAME_ROOM - have), 10); }
      g[side] = NAME_ROOM;
    });
    if (touched) { chart.setOption({ yAxis: gaps, grid: grids }); }
  }

  // an axis name at a fixed distance from its axis (as the report draws them) can fall out
  // of the canvas below a short grid or left of narrow labels: the grid's margin on that
  // side grows by what is outside, so the name is drawn whole
  function named(a) {
    var loc = isObj(a) ? a.nameLocation : null;
    return isObj(a) && a.show !== false && a.name != null && String(a.name) !== "" &&
      (loc == null || loc === "middle" || loc === "center");
  }
  function keepNamesInside(chart) {
    var opt = chart.getOption();
    if (asList(opt.grid).length !== 1) { return; }
    var gridModel = chart.getModel().getComponent("grid", 0);
    var cs = gridModel && gridModel.coordinateSystem;
    if (!cs || !cs.getRect) { return; }
    var rect = cs.getRect(), w = chart.getWidth(), h = chart.getHeight();
    var out = { left: 0, right: 0, bottom: 0 };
    function line(a) { return ((isObj(a.nameTextStyle) && +a.nameTextStyle.fontSize) || 12) * 1.4; }
    asList(opt.xAxis).forEach(function (a) {
      if (!named(a) || a.position === "top") { return; }
      out.bottom = Math.max(out.bottom, rect.y + rect.height + (+a.nameGap || 15) + line(a) - h);
    });
    asList(opt.yAxis).forEach(function (a) {
      if (!named(a)) { return; }
      if (a.position === "right") {
        out.right = Math.max(out.right, rect.x + rect.width + (+a.nameGap || 15) + line(a) - w);
      } else {
        out.left = Math.max(out.left, (+a.nameGap || 15) + line(a) - rect.x);
      }
    });
    var g = Object.assign({}, asList(opt.grid)[0]);
    var grown = false;
    ["left", "right", "bottom"].forEach(function (side) {
      if (!(out[side] > 0.5)) { return; }
      var have = toPx(g[side], side === "bottom" ? h : w);
      g[side] = (have == null ? 0 : have) + Math.ceil(out[side]) + 2;
      grown = true;
    });
    if (grown) { chart.setOption({ grid: [g] }); }
  }

  // the cells of a grid of charts are laid out below the title, the legend and the names at
  // the top end of y axes, so that none of them is drawn over the first chart
  function layoutGrids(option, el) {
    if (!Array.isArray(option.grid) || !option.grid.length) { return; }
    var titled = asList(option.title).some(function (t) { return isObj(t) && t.text != null && String(t.text) !== ""; });
    var legend = isObj(option.legend) && option.legend.show !== false;
    var endName = asList(option.yAxis).some(function (a) {
      return isObj(a) && a.show !== false && a.name != null && String(a.name) !== "" && a.nameLocation === "end";
    });
    var head = (titled ? 30 : 0) + (legend ? 26 : 0) + (endName ? 22 : 0);
    if (!head) { return; }
    var height = el.clientHeight || toPx(el.style.height, 400) || 400;
    var room = Math.max(height - head, 1);
    option.grid.forEach(function (g) {
      if (!isObj(g)) { return; }
      var top = toPx(g.top, height);
      if (top == null) { return; }
      var h = toPx(g.height, height);
      g.top = head + top * room / height;
      if (h != null) { g.height = h * room / height; }
    });
  }

  // a tree's root label sits above the root and leaf labels below the leaves; both are often
  // several lines long (node statistics), so the tree keeps room for them inside the chart
  function treeRoom(option, el) {
    var height = el.clientHeight || toPx(el.style.height, 400) || 400;
    var titled = asList(option.title).some(function (t) { return isObj(t) && t.text != null && String(t.text) !== ""; });
    function lines(node) { return node && node.name != null ? String(node.name).split("\n").length : 0; }
    function leafLines(node) {
      var kids = asList(node && node.children);
      if (!kids.length) { return lines(node); }
      return Math.max.apply(null, kids.map(leafLines));
    }
    asList(option.series).forEach(function (s) {
      if (s.type !== "tree" || s.orient !== "TB") { return; }
      var roots = asList(s.data);
      var lineHeight = (isObj(s.label) && +s.label.lineHeight) || ((isObj(s.label) && +s.label.fontSize) || 12) * 1.3;
      var top = (titled ? 30 : 0) + Math.max.apply(null, [0].concat(roots.map(lines))) * lineHeight + 10;
      var bottom = Math.max.apply(null, [0].concat(roots.map(leafLines))) * lineHeight + 10;
      var haveTop = toPx(s.top, height), haveBottom = toPx(s.bottom, height);
      if (haveTop == null || haveTop < top) { s.top = top; }
      if (haveBottom == null || haveBottom < bottom) { s.bottom = bottom; }
    });
  }

  // Every chart drawn here, with what watches its size. A chart whose element has left the
  // page (its output cleared or replaced) is disposed of at the next drawing: a 3-D chart
  // holds a WebGL context, and a browser gives a page only a few of them.
  var live = [];
  function forget(entry) {
    if (entry.observer) { entry.observer.disconnect(); }
    if (entry.onResize) { root.removeEventListener("resize", entry.onResize); }
    // ECharts GL leaves its WebGL contexts to the garbage collector, which the browser's
    // limit does not wait for: hand them back now (a canvas with a 2-D context gives null)
    var gl = [];
    Array.prototype.slice.call(entry.el.querySelectorAll("canvas")).forEach(function (c) {
      var ctx = c.getContext("webgl2") || c.getContext("webgl");
      if (ctx && ctx.getExtension) { gl.push(ctx); }
    });
    if (!entry.chart.isDisposed()) { entry.chart.dispose(); }
    gl.forEach(function (ctx) {
      var lose = ctx.getExtension("WEBGL_lose_context");
      if (lose && !ctx.isContextLost()) { lose.loseContext(); }
    });
  }
  function sweep() {
    live = live.filter(function (entry) {
      if (!entry.chart.isDisposed() && entry.el.isConnected) { return true; }
      forget(entry);
      return false;
    });
  }

  function draw(containerId, raw, mode) {
    mode = mode || {};
    sweep();
    var own = document.getElementById(containerId);
    if (!own) { return null; }
    var el = own;
    if (raw.link_id != null && !mode.still) {
      var frame = findFrame(own.parentElement || own, String(raw.link_id));
      if (frame && frame !== own) {
        el = frame;
        own.style.display = "none";
      }
    }
    var size = raw.figsize || {};
    if (el === own || raw.auto_size === false || raw.figsize) {
      el.style.width = cssSize(size.width, el.style.width || "600px");
      el.style.height = cssSize(size.height, el.style.height || "400px");
    }
    live = live.filter(function (entry) {
      if (entry.el !== el) { return true; }
      forget(entry);
      return false;
    });
    var old = root.echarts.getInstanceByDom(el);
    if (old) { old.dispose(); }
    el.textContent = "";
    var option = prepare(raw, mode);
    layoutGrids(option, el);
    treeRoom(option, el);
    var chart = root.echarts.init(el, null, { renderer: mode.renderer || "canvas" });
    chart.setOption(option);
    fitAxisNames(chart, raw, el);
    keepNamesInside(chart);
    el.setAttribute("data-vistrel-drawn", "1");
    if (mode.svgOut && chart.renderToSVGString) {
      var out = document.getElementById(mode.svgOut);
      if (out) { out.textContent = chart.renderToSVGString(); }
    }

    if (option.toolbox && option.toolbox.__popup) {
      el.addEventListener("mouseenter", function () { chart.setOption({ toolbox: { show: true } }); });
      el.addEventListener("mouseleave", function () { chart.setOption({ toolbox: { show: false } }); });
    }
    var entry = { chart: chart, el: el };
    live.push(entry);
    if (raw.auto_size !== false && !mode.still) {
      if (root.ResizeObserver) {
        entry.observer = new ResizeObserver(function () { if (!chart.isDisposed()) { chart.resize(); } });
        entry.observer.observe(el);
      } else {
        entry.onResize = function () { if (!chart.isDisposed()) { chart.resize(); } };
        root.addEventListener("resize", entry.onResize);
      }
    }
    var ev = raw.event;
    if (ev && ev.type_ === "click" && ev.event_id != null && !mode.still) {
      chart.on("click", function (params) {
        var js = { selected: params.name, seriesName: params.seriesName, dataIndex: params.dataIndex,
                   value: Array.isArray(params.value) || typeof params.value !== "object" ? params.value : null };
        api.send(String(ev.event_id), js, ev.link_id);
      });
    }
    return chart;
  }

  // set a linked area to the HTML a click callback returned, running its chart scripts
  function fill(linkId, html) {
    var el = document.getElementById(String(linkId));
    if (!el) { return false; }
    var old = root.echarts && root.echarts.getInstanceByDom(el);
    if (old) { old.dispose(); }
    el.innerHTML = html;
    sweep();
    Array.prototype.slice.call(el.querySelectorAll("script")).forEach(function (s) {
      var n = document.createElement("script");
      n.textContent = s.textContent;
      s.parentNode.replaceChild(n, s);
    });
    return true;
  }

  function message(linkId, text) {
    var el = document.getElementById(String(linkId));
    if (el) { el.textContent = String(text); }
  }

  // Chart fragments queue a job in window.__vistrelQueue and call flush; the library may
  // arrive later (a fragment further down the page, another output), so each library
  // script calls flush again once it has run.
  function ready(gl) { return !!root.echarts && (!gl || !!root["echarts-gl"]); }

  function flush() {
    var queue = root.__vistrelQueue;
    if (!queue || !queue.length || !root.__vistrel) { return; }
    var jobs = queue.splice(0, queue.length);
    jobs.forEach(function (job) {
      if (!ready(job.gl)) { queue.push(job); return; }
      job.done = true;
      // one broken chart must not keep the others on the page from drawing
      try { job.run(); } catch (e) { setTimeout(function () { throw e; }, 0); }
    });
  }

  var api = {
    version: VERSION,
    prepare: prepare,
    draw: draw,
    ready: ready,
    flush: flush,
    fill: fill,
    // the charts drawn here that are still on the page
    liveCount: function () { sweep(); return live.length; },
    message: message,
    pending: [],
    send: function (eventId, jsInput, linkId) {
      var bridges = root.__vistrelBridges || {};
      var keys = Object.keys(bridges);
      if (!keys.length) {
        if (root.console) { console.warn("vistrel: no kernel channel for event " + eventId); }
        return false;
      }
      bridges[keys[keys.length - 1]].send({ kind: "event", event_id: eventId, js_input: jsInput });
      return true;
    }
  };
  root.__vistrel = api;
  flush();
})(typeof window !== "undefined" ? window : globalThis);
