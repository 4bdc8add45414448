// The floating widget page's style sheets, loaded by the entry beside the page module.
import "./styles.css";
import "./styles/widget.css";
