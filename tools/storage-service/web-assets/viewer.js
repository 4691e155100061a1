// The 3D view of an object page: loads the glTF binary file named by the
// view's data-model attribute with three.js, lets the user orbit and zoom,
// and fits the camera to the part. When it is done, data-state on the view
// becomes "ready" or "failed" and the view fires a "viewstate" event.
(function () {
  'use strict';

  var view = document.getElementById('view');
  if (!view) return;
  var status = document.getElementById('view-status');
  var fitButton = document.getElementById('view-fit');

  function settle(state, text) {
    view.dataset.state = state;
    status.textContent = text;
    status.classList.toggle('failed', state === 'failed');
    view.dispatchEvent(new Event('viewstate'));
  }

  if (typeof THREE === 'undefined' || !THREE.GLTFLoader || !THREE.OrbitControls) {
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
  view.appendChild(renderer.domElement);

  var scene = new THREE.Scene();
  scene.background = new THREE.Color(0xeef1f5);
  var camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
  scene.add(camera);
  scene.add(new THREE.HemisphereLight(0xffffff, 0x606a78, 0.9));
  var keyLight = new THREE.DirectionalLight(0xffffff, 0.7);
  keyLight.position.set(1, 1.5, 2);
  camera.add(keyLight);

  var controls = new THREE.OrbitControls(camera, renderer.domElement);
  controls.enableDamping = false;
  var part = null;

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

  // Places the camera so that the whole part fills most of the view.
  function fit() {
    if (!part) return;
    var box = new THREE.Box3().setFromObject(part);
    if (box.isEmpty()) return;
    var size = box.getSize(new THREE.Vector3());
    var center = box.getCenter(new THREE.Vector3());
    var radius = Math.max(size.length() / 2, 1e-6);
    var fov = camera.fov * Math.PI / 180;
    var distance = radius / Math.sin(fov / 2) * 1.1;
    var direction = new THREE.Vector3(1, 0.8, 1.2).normalize();
    camera.position.copy(center).addScaledVector(direction, distance);
    camera.near = distance / 100;
    camera.far = distance * 100;
    camera.updateProjectionMatrix();
    controls.target.copy(center);
    controls.update();
    render();
  }

  // A visualization file without materials would show in glTF's default,
  // a black metal under these lights: give such meshes a plain grey.
  function paint(gltf) {
    if (gltf.parser && gltf.parser.json && gltf.parser.json.materials) return;
    var material = new THREE.MeshStandardMaterial({ color: 0x9aa8ba, metalness: 0.25, roughness: 0.55 });
    gltf.scene.traverse(function (node) {
      if (node.isMesh) node.material = material;
    });
  }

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
      settle('ready', 'Drag to orbit, scroll to zoom, right-drag to pan.');
    },
    undefined,
    function (error) {
      var reason = error && error.message ? error.message : 'it could not be loaded';
      settle('failed', 'The visualization file could not be shown: ' + reason + '.');
    });
})();
