// The main window page's style sheets, loaded by the entry beside the page module.
import "./styles.css";
import "./styles/main.css";
