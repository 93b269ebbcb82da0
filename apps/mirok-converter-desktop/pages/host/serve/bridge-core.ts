// Served as /bridge-core.js, before the program's transport.
import { installBridgeCore } from "../bridge-core";

installBridgeCore(window as never, document, location);
