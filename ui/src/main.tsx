import { render } from "preact";
import "./styles.css";
import { setBridge } from "./core/host";
import { createNativeBridge } from "./native/bridge";
import { AppFrame } from "./views/AppFrame";

setBridge(createNativeBridge());

const root = document.getElementById("root");
if (root) render(<AppFrame />, root);
