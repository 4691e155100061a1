// The 3D drawings of an object page, made with three.js:
//
// - The view (#view): loads the glTF binary file named by its data-model
//   attribute, lets the user orbit, zoom and pan with the mouse or the
//   keyboard (the view takes the focus: arrow keys orbit, + and - zoom,
//   Home fits the part again), and fits the camera to the part. When it is
//   done, data-state on the view becomes "ready" or "failed" and the view
//   fires a "viewstate" event.
// - The pictures of the children (canvas.thumb): each drawn once from its
//   part's view when it comes near the window, one at a time, with one
//   renderer for all; children of the same part share one drawing. A
//   picture done gets data-state "drawn" (or is replaced by a "No picture"
//   word when its view cannot be loaded) and fires "thumbstate".
(function () {
  'use strict';

  var view = document.getElementById('view');
  var thumbs = Array.prototype.slice.call(document.querySelectorAll('canvas.thumb[data-model]'));
  if (!view && thumbs.length === 0) return;
  var threeLoaded = typeof THREE !== 'undefined' && THREE.GLTFLoader && THREE.OrbitControls;
  var background = 0xeef1f5;

  // A visualization file without materials would show in glTF's default,
  // a black metal under these lights: give such meshes a plain grey.
  function paint(gltf) {
    if (gltf.parser && gltf.parser.json && gltf.parser.json.materials) return;
    var material = new THREE.MeshStandardMaterial({ color: 0x9aa8ba, metalness: 0.25, roughness: 0.55 });
    gltf.scene.traverse(function (node) {
      if (node.isMesh) node.material = material;
    });
  }

  function light(scene, camera) {
    scene.background = new THREE.Color(background);
    scene.add(camera);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x606a78, 0.9));
    var keyLight = new THREE.DirectionalLight(0xffffff, 0.7);
    keyLight.position.set(1, 1.5, 2);
    camera.add(keyLight);
  }

  // Places "camera" so that the whole of "part" fills most of its picture
  // ("margin" 1: its bounding sphere just fits); gives the point looked at
  // and the distance to it, or null for an empty part.
  function frame(camera, part, margin) {
    var box = new THREE.Box3().setFromObject(part);
    if (box.isEmpty()) return null;
    var size = box.getSize(new THREE.Vector3());
    var center = box.getCenter(new THREE.Vector3());
    var radius = Math.max(size.length() / 2, 1e-6);
    var fov = camera.fov * Math.PI / 180;
    var distance = radius / Math.sin(fov / 2) * margin;
    var direction = new THREE.Vector3(1, 0.8, 1.2).normalize();
    camera.position.copy(center).addScaledVector(direction, distance);
    camera.near = distance / 100;
    camera.far = distance * 100;
    camera.lookAt(center);
    camera.updateProjectionMatrix();
    return { center: center, distance: distance };
  }

  function startView() {
    var status = document.getElementById('view-status');
    var fitButton = document.getElementById('view-fit');

    function settle(state, text) {
      view.dataset.state = state;
      status.textContent = text;
      status.classList.toggle('failed', state === 'failed');
      view.dispatchEvent(new Event('viewstate'));
    }

    if (!threeLoaded) {
      settle('failed', 'The 3D view could not start: three.js did not load.');
      return;
    }
    var renderer;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true });
    } catch (error) {
      settle('failed', 'This browser cannot show the 3D view: WebGL is not available.');
      return;
    }
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    var canvas = renderer.domElement;
    // A control of its own, reached with the Tab key, that takes the keys
    // below (a screen reader passes them on to an application).
    canvas.tabIndex = 0;
    canvas.setAttribute('role', 'application');
    canvas.setAttribute('aria-roledescription', '3D view');
    canvas.setAttribute('aria-label', '3D view of ' + (view.dataset.label || 'the part'));
    canvas.setAttribute('aria-describedby', 'view-status');
    view.appendChild(canvas);

    var scene = new THREE.Scene();
    var camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
    light(scene, camera);
    var controls = new THREE.OrbitControls(camera, canvas);
    controls.enableDamping = false;
    var part = null;
    var fitDistance = 1;

    function render() {
      renderer.render(scene, camera);
    }

    function resize() {
      var width = view.clientWidth || 1;
      var height = view.clientHeight || 1;
      renderer.setSize(width, height);
      camera.aspect = width / height;
      camera.updateProjectionMatrix();
      render();
    }

    function fit() {
      if (!part) return;
      var framed = frame(camera, part, 1.1);
      if (!framed) return;
      fitDistance = framed.distance;
      controls.target.copy(framed.center);
      controls.update();
      render();
    }

    // Moves the camera around the point looked at: "left" and "up" in
    // radians, "closer" as a factor of its distance.
    function move(left, up, closer) {
      var offset = camera.position.clone().sub(controls.target);
      var spherical = new THREE.Spherical().setFromVector3(offset);
      spherical.theta += left;
      spherical.phi = Math.min(Math.PI - 0.05, Math.max(0.05, spherical.phi - up));
      spherical.radius = Math.min(fitDistance * 20, Math.max(fitDistance / 20, spherical.radius * closer));
      offset.setFromSpherical(spherical);
      camera.position.copy(controls.target).add(offset);
      camera.lookAt(controls.target);
      controls.update();
      render();
    }

    var step = Math.PI / 12;
    var keys = {
      ArrowLeft: function () { move(-step, 0, 1); },
      ArrowRight: function () { move(step, 0, 1); },
      ArrowUp: function () { move(0, step, 1); },
      ArrowDown: function () { move(0, -step, 1); },
      '+': function () { move(0, 0, 0.8); },
      '=': function () { move(0, 0, 0.8); },
      '-': function () { move(0, 0, 1.25); },
      '_': function () { move(0, 0, 1.25); },
      Home: fit
    };
    canvas.addEventListener('keydown', function (event) {
      if (event.altKey || event.ctrlKey || event.metaKey || !keys.hasOwnProperty(event.key)) return;
      // The keys move the part, not the page.
      event.preventDefault();
      if (part) keys[event.key]();
    });

    controls.addEventListener('change', render);
    fitButton.addEventListener('click', fit);
    if (typeof ResizeObserver !== 'undefined') {
      new ResizeObserver(resize).observe(view);
    } else {
      window.addEventListener('resize', resize);
    }
    resize();

    new THREE.GLTFLoader().load(
      view.dataset.model,
      function (gltf) {
        paint(gltf);
        part = gltf.scene;
        scene.add(part);
        fit();
        settle('ready', 'Drag or press the arrow keys to orbit, scroll or press + and \u2212 to zoom, ' +
          'right-drag to pan, Home to fit the part.');
      },
      undefined,
      function (error) {
        var reason = error && error.message ? error.message : 'it could not be loaded';
        settle('failed', 'The visualization file could not be shown: ' + reason + '.');
      });
  }

  function startPictures() {
    function settle(canvas, state) {
      if (state === 'failed') {
        var word = document.createElement('span');
        word.className = 'no-picture';
        word.textContent = 'No picture';
        word.title = 'Its 3D view could not be drawn.';
        canvas.replaceWith(word);
        word.dataset.state = state;
        word.dispatchEvent(new Event('thumbstate', { bubbles: true }));
        return;
      }
      canvas.dataset.state = state;
      canvas.dispatchEvent(new Event('thumbstate', { bubbles: true }));
    }

    var renderer = null;
    if (threeLoaded) {
      try {
        renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
      } catch (error) {
        renderer = null;
      }
    }
    if (!renderer) {
      thumbs.forEach(function (canvas) { settle(canvas, 'failed'); });
      return;
    }
    var size = thumbs[0].width || 64;
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    renderer.setSize(size, size, false);
    var scene = new THREE.Scene();
    var camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
    light(scene, camera);
    var loader = new THREE.GLTFLoader();
    var pictures = {};  // by the view's address: {state, canvases waiting, image}
    var queue = [];
    var drawing = false;

    function show(picture, canvas) {
      canvas.width = picture.image.width;
      canvas.height = picture.image.height;
      canvas.getContext('2d').drawImage(picture.image, 0, 0);
      settle(canvas, 'drawn');
    }

    function release(part) {
      part.traverse(function (node) {
        if (node.geometry) node.geometry.dispose();
        if (node.material) node.material.dispose();
      });
    }

    function finish(picture) {
      var waiting = picture.canvases;
      picture.canvases = [];
      waiting.forEach(function (canvas) {
        if (picture.state === 'drawn') show(picture, canvas); else settle(canvas, 'failed');
      });
      drawing = false;
      next();
    }

    function next() {
      if (drawing || queue.length === 0) return;
      drawing = true;
      var picture = pictures[queue.shift()];
      loader.load(picture.url, function (gltf) {
        paint(gltf);
        scene.add(gltf.scene);
        // A long part leaves most of a square empty: closer than the view.
        picture.state = frame(camera, gltf.scene, 0.8) ? 'drawn' : 'failed';
        if (picture.state === 'drawn') {
          renderer.render(scene, camera);
          picture.image = document.createElement('canvas');
          picture.image.width = renderer.domElement.width;
          picture.image.height = renderer.domElement.height;
          picture.image.getContext('2d').drawImage(renderer.domElement, 0, 0);
        }
        scene.remove(gltf.scene);
        release(gltf.scene);
        finish(picture);
      }, undefined, function () {
        picture.state = 'failed';
        finish(picture);
      });
    }

    function request(canvas) {
      var url = canvas.dataset.model;
      var picture = pictures[url];
      if (!picture) {
        picture = pictures[url] = { url: url, state: 'queued', canvases: [] };
        queue.push(url);
      }
      if (picture.state === 'drawn') return show(picture, canvas);
      if (picture.state === 'failed') return settle(canvas, 'failed');
      picture.canvases.push(canvas);
      next();
    }

    if (typeof IntersectionObserver === 'undefined') {
      thumbs.forEach(request);
      return;
    }
    var observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (entry) {
        if (!entry.isIntersecting) return;
        observer.unobserve(entry.target);
        request(entry.target);
      });
    }, { rootMargin: '200px' });
    thumbs.forEach(function (canvas) { observer.observe(canvas); });
  }

  if (view) startView();
  if (thumbs.length > 0) startPictures();
})();
